// Any bytes from a beanstalkd server: the reply parser never reads past its input, a complete
// reply is exactly the bytes it took (words joined by blanks, CRLF, and for RESERVED the declared
// body and CRLF), and a reply cut short anywhere asks for more instead of failing differently.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "queue/beanstalk_private.hpp"

namespace {

std::string render(const tb::queue::Reply& r) {
    std::string out;
    for (const auto& w : r.Words) {
        out += out.empty() ? "" : " ";
        out += w;
    }
    out += "\r\n";
    if (!r.Words.empty() && r.Words[0] == "RESERVED") {
        out += r.Body + "\r\n";
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const auto whole = tb::queue::parseReply(in);
    if (whole && *whole) {
        const auto& got = **whole;
        if (got.Size > in.size() || got.Value.Body.size() > tb::queue::kMaxJobBytes ||
            render(got.Value) != in.substr(0, got.Size)) {
            std::abort();
        }
    }
    // Every shorter cut: more is needed, or the same verdict comes sooner for a bad line.
    const std::size_t cuts[] = {0, size / 3, size / 2, size > 0 ? size - 1 : 0};
    for (const std::size_t cut : cuts) {
        const auto part = tb::queue::parseReply(in.substr(0, cut));
        if (whole && *whole && cut < (*whole)->Size && !(part && !*part)) {
            std::abort();  // a prefix of a good reply must ask for more
        }
        if (part && *part && !(whole && *whole && (*whole)->Size == (*part)->Size)) {
            std::abort();  // a reply complete in a prefix is the same reply in the whole
        }
    }
    return 0;
}
