/*
 * Implements the image subcommand: it parses one file name and the optional --width, --height and
 * --dpi flags into ImageLabelOptions, reads the file whole under a size bound, and passes the
 * bytes to RenderImageLabel, writing the resulting label unchanged to out. Usage mistakes end with
 * status 2 before any file is opened; a file that cannot be read or decoded ends with 1. ReadFile
 * is also the reader the packlist subcommand calls, with its own bound.
 */
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <optional>

#include "zpl/cli/commands.hpp"
#include "zpl/zpl.hpp"

namespace tb::zpl::cli {

namespace {

// Larger than any upload the server accepts.
constexpr std::size_t kMaxImageFile = 256 << 20;

// Accepts only text that from_chars consumes entirely, so "3.5x", an empty string, a leading space
// or plus sign, or a value out of range for T all give nullopt.
template <class T>
std::optional<T> parseNumber(std::string_view text) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

Result<std::string> ReadFile(std::string_view path, std::size_t limit) {
    std::ifstream in{std::string(path), std::ios::binary};
    if (!in) {
        return Fail(fmt::format("cannot open {}", path));
    }
    std::string data;
    char buffer[1 << 16];
    // The loop runs while a full 64 KiB chunk was read or a last short read returned something; on
    // that short chunk read() reports failure but gcount still holds its length.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        data.append(buffer, static_cast<std::size_t>(in.gcount()));
        // Checked after each append, so up to one chunk beyond limit is held before the refusal.
        if (data.size() > limit) {
            return Fail(fmt::format("{} is larger than {} bytes", path, limit));
        }
    }
    // Reaching the end of the file sets eof and fail, which end the loop normally; only bad marks
    // a read error.
    if (in.bad()) {
        return Fail(fmt::format("cannot read {}", path));
    }
    return data;
}

int RunImage(Args args, std::FILE* out, std::FILE* err) {
    ImageLabelOptions options;
    std::optional<std::string_view> file;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // Each of these flags takes the following argument as its value, so i is stepped past it.
        if (arg == "--width" || arg == "--height" || arg == "--dpi") {
            if (i + 1 >= args.size()) {
                fmt::print(err, "tallowbird-zpl image: {} needs a value\n", arg);
                return 2;
            }
            const std::string_view value = args[++i];
            if (arg == "--dpi") {
                const auto dpi = parseNumber<int>(value);
                if (!dpi || *dpi <= 0) {
                    fmt::print(
                        err,
                        "tallowbird-zpl image: --dpi wants a positive whole number, not \"{}\"\n",
                        value);
                    return 2;
                }
                options.Dpi = *dpi;
            } else {
                const auto inches = parseNumber<double>(value);
                if (!inches || !std::isfinite(*inches) || *inches <= 0) {
                    fmt::print(
                        err,
                        "tallowbird-zpl image: {} wants a positive number of inches, not \"{}\"\n",
                        arg, value);
                    return 2;
                }
                (arg == "--width" ? options.WidthInch : options.HeightInch) = *inches;
            }
        } else if (arg.starts_with("--") || file) {
            fmt::print(err, "tallowbird-zpl image: unexpected argument \"{}\"\n", arg);
            return 2;
        } else {
            file = arg;
        }
    }
    // Exactly one of the two still at 0 is a usage error; both at 0 pass through unchanged.
    if ((options.WidthInch == 0) != (options.HeightInch == 0)) {
        // The server would quietly fall back to 4 x 6 inches for both.
        fmt::print(err, "tallowbird-zpl image: give --width and --height together\n");
        return 2;
    }
    if (!file) {
        fmt::print(err,
                   "usage: tallowbird-zpl image FILE [--width INCHES --height INCHES --dpi N]\n");
        return 2;
    }
    const auto data = ReadFile(*file, kMaxImageFile);
    if (!data) {
        fmt::print(err, "tallowbird-zpl image: {}\n", data.error().Message);
        return 1;
    }
    const auto label = RenderImageLabel(*data, options);
    if (!label) {
        fmt::print(err, "tallowbird-zpl image: {}: not a label image we can read ({})\n", *file,
                   label.error().Message);
        return 1;
    }
    std::fwrite(label->data(), 1, label->size(), out);
    // A failed flush, such as a closed pipe, turns into status 1 so the caller learns the output
    // was incomplete.
    return std::fflush(out) == 0 ? 0 : 1;
}

}  // namespace tb::zpl::cli
