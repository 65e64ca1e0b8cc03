// The reply reader never crashes, and where it reports no problem it agrees with a whole-document
// parse: the last "labels" member's texts, a null member counting as an empty label.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "heartbeat/heartbeat_private.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const tb::heartbeat::Reply reply = tb::heartbeat::decodeReply(in);
    const nlohmann::json doc = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) {
        if (reply.Error.empty() || reply.Labels.Size() != 0) {
            std::abort();
        }
        return 0;
    }
    if (!reply.Error.empty()) {
        return 0;
    }
    const bool listed = doc.is_object() && doc.contains("labels") && doc["labels"].is_array();
    const std::size_t want = listed ? doc["labels"].size() : 0;
    if (reply.Labels.Size() != want) {
        std::abort();
    }
    for (std::size_t i = 0; i < want; ++i) {
        const auto& member = doc["labels"][i];
        const std::string text = member.is_string() ? member.get<std::string>() : std::string();
        if (!member.is_string() && !member.is_null()) {
            std::abort();  // a member of another type is an error
        }
        if (reply.Labels[i] != text) {
            std::abort();
        }
    }
    return 0;
}
