#pragma once
// The heartbeat's wire format as pure functions (bytes in, values out), shared with its tests.

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tb::heartbeat {

// What one beat reports; serialised as {"printer": {...}} with the members in this order.
struct PrinterRecord {
    std::string Printer;
    std::vector<std::string> AvailablePrinters;  // null when empty
    std::string Port;
    std::string Online;
    std::string Ip;
    std::string Version;
    std::map<std::string, std::string> Params;  // keys in ascending byte order; null when empty
};

// Compact JSON. Bytes that are not UTF-8 become U+FFFD, so any printer name can be reported.
[[nodiscard]] std::string encodeRequest(const PrinterRecord& record);

// The texts of a reply's "labels", in order, kept end to end in one buffer: a reply of many tiny
// members costs a few bytes per member, not a string object each.
class LabelList {
public:
    void Add(std::string_view label);
    void Clear();
    [[nodiscard]] std::size_t Size() const { return ends_.size(); }
    [[nodiscard]] std::string_view operator[](std::size_t i) const;

private:
    std::string bytes_;
    std::vector<std::size_t> ends_;
};

// What could be read from a reply. A reply that is not JSON at all, or whose "labels" is not a
// list, gives no labels; a member of "labels" that is not a text counts as an empty label. Error
// holds the first problem met, empty when there was none. The parser keeps its nesting state on
// the heap, so no reply can exhaust the stack.
struct Reply {
    LabelList Labels;
    std::string Error;
};
[[nodiscard]] Reply decodeReply(std::string_view body);

inline constexpr std::string_view kUserAgent = "Tallowbird-PrintServer/1.1";

// A central service that takes the connection and never answers must not hold the loop or the
// shutdown for long.
inline constexpr std::chrono::seconds kConnectTimeout{10};
inline constexpr std::chrono::seconds kTotalTimeout{30};

}  // namespace tb::heartbeat
