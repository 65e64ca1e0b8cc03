/*
 * Finds the folder that holds the running executable. rawExecutablePath asks the platform for the
 * path: the dyld call on Apple systems, the /proc/self/exe link elsewhere. ProgramFolder makes a
 * relative answer absolute against the working directory, resolves it with realpath and cuts off
 * the last component. A failure at any step yields an empty string.
 */
#include "app/exec_path.hpp"

#include <climits>
#include <cstdlib>
#include <memory>
#include <string_view>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#include <unistd.h>

#include <cstdint>
#include <vector>
#else
#include <unistd.h>
#endif

namespace tb::app {

namespace {

// The executable's path as the kernel recorded it; may still contain links.
std::string rawExecutablePath() {
#if defined(__APPLE__)
    std::uint32_t size = 0;
    // Called with a zero size, the call fails and stores the size it needs in `size`; the extra
    // byte keeps the text terminated.
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> buf(size + 1, '\0');
    if (_NSGetExecutablePath(buf.data(), &size) != 0) {
        return {};
    }
    return std::string(buf.data());  // up to the first zero byte
#else
    // readlink adds no terminator, and a result that fills the whole buffer may have been cut
    // short, so it counts as a failure.
    std::string buf(PATH_MAX, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) {
        return {};
    }
    buf.resize(static_cast<std::size_t>(n));
    return buf.substr(0, buf.find('\0'));
#endif
}

}  // namespace

std::string ProgramFolder() {
    std::string path = rawExecutablePath();
    if (path.empty()) {
        return {};
    }
    if (path.front() != '/') {
        std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
        if (!cwd) {
            return {};
        }
        path = std::string(cwd.get()) + "/" + path;
    }
    // realpath resolves every link and leaves no ".", ".." or doubled separators.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) {
        return {};
    }
    const std::string_view resolved(real.get());
    const auto slash = resolved.rfind('/');
    // For "/opt/tb/server" the last slash is at 7 and the result is "/opt/tb"; an executable
    // directly under "/" gives an empty string.
    return std::string(resolved.substr(0, slash == 0 ? 0 : slash));
}

}  // namespace tb::app
