#pragma once
// The pure parts of the beanstalkd client: the tube-name check and the reply parser. They take
// bytes and give values; the socket side lives in beanstalk.cpp.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tb::queue {

inline constexpr std::size_t kMaxTubeName = 199;
// Longer reply lines are not beanstalkd's ("RESERVED <id> <bytes>" is under 50 bytes).
inline constexpr std::size_t kMaxReplyLine = 256;
// A job body beyond this is refused before any of it is buffered.
inline constexpr std::size_t kMaxJobBytes = std::size_t{64} << 20;

// Empty when `name` may be sent: at most 199 bytes of letters, digits and - + / ; . $ _ ( ).
// Error texts: "tube name longer than 199 bytes: NAME",
// "tube name with a character other than letters, digits and -+/;.$_(): NAME".
[[nodiscard]] Status checkTubeName(std::string_view name);

// One reply: its words ("RESERVED", "7", "5") and, for RESERVED, the job body.
struct Reply {
    std::vector<std::string> Words;
    std::string Body;
};

struct ParsedReply {
    Reply Value;
    std::size_t Size = 0;  // bytes of the input the reply took, line ends included
};

// Reads one reply from the start of `buffered`: nullopt while more bytes are needed, an error for
// bytes that can never become a reply (a line without CRLF within kMaxReplyLine bytes, empty
// words, a RESERVED line that is not "RESERVED <id> <bytes>" in decimal, a body larger than
// kMaxJobBytes, a body not followed by CRLF). Bytes after the reply are left alone. A RESERVED
// header is judged as soon as its line is complete, so a caller never buffers more than
// kMaxReplyLine + kMaxJobBytes + 2 bytes.
[[nodiscard]] Result<std::optional<ParsedReply>> parseReply(std::string_view buffered);

// The reason for an answer that is not the expected one: "timeout" for TIMED_OUT, the lower-case
// words of the other error answers ("not found", "bad format"), otherwise
// "unexpected reply " and the quoted words.
[[nodiscard]] std::string replyReason(const Reply& reply);

// `endpoint` split into host and port: "h:p", "[v6]:p". The error is the reason alone
// ("missing port in address", "too many colons in address").
struct HostPort {
    std::string Host;
    std::string Port;
};
[[nodiscard]] Result<HostPort> splitEndpoint(std::string_view endpoint);

}  // namespace tb::queue
