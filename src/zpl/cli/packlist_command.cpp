#include <fmt/format.h>

#include "zpl/cli/commands.hpp"
#include "zpl/packlist.hpp"

namespace tb::zpl::cli {

namespace {

// Far beyond any real order; a bound so a wrong file cannot fill memory.
constexpr std::size_t kMaxPackListFile = 64 << 20;

}  // namespace

int RunPackList(Args args, std::FILE* out, std::FILE* err) {
    if (args.size() != 1 || args[0].starts_with("--")) {
        fmt::print(err, "usage: tallowbird-zpl packlist FILE.json\n");
        return 2;
    }
    const std::string_view file = args[0];
    const auto data = ReadFile(file, kMaxPackListFile);
    if (!data) {
        fmt::print(err, "tallowbird-zpl packlist: {}\n", data.error().Message);
        return 1;
    }
    // Like the server, print the slip from whatever could be read, and flag the input as bad.
    const PackListDecode decoded = DecodePackList(*data);
    const std::string slip = decoded.List.Generate();
    if (slip.empty()) {
        fmt::print(err, "tallowbird-zpl packlist: {}: the slip could not be rendered\n", file);
        return 1;
    }
    // The exact bytes the printer would get: no line feed after the last line.
    std::fwrite(slip.data(), 1, slip.size(), out);
    if (std::fflush(out) != 0) {
        return 1;
    }
    if (!decoded.Outcome) {
        fmt::print(err, "tallowbird-zpl packlist: {}: {}\n", file, decoded.Outcome.error().Message);
        return 1;
    }
    return 0;
}

}  // namespace tb::zpl::cli
