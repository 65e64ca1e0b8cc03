// Any bytes as config.json: never a crash, a hang or unbounded memory. A file the reader accepts
// must at least be valid JSON, and its record must survive copying.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "configuration/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = tb::configuration::Parse(text);
    if (parsed) {
        if (!nlohmann::json::accept(text)) {
            std::abort();
        }
        const tb::configuration::Config copy(*parsed);
        if (copy.Port() != parsed->Port() || copy.Queues != parsed->Queues) {
            std::abort();
        }
    } else if (parsed.error().Message.empty()) {
        std::abort();
    }
    return 0;
}
