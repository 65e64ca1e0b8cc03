#pragma once
// Failures are values handed back beside results; no exception crosses a package border.

#include <string>
#include <tl/expected.hpp>
#include <utility>

namespace tb {

struct Error {
    std::string Message;  // the exact text that gets logged
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

[[nodiscard]] inline tl::unexpected<Error> Fail(std::string message) {
    return tl::unexpected<Error>(Error{std::move(message)});
}

}  // namespace tb
