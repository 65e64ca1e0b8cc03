/*
 * Gives the operator interface's files by name. Asset binary-searches the generated table, which
 * tb-embed-gen sorts in the same string order, and inflates the matching gzip stream anew on each
 * call. Files::GetFile first tries a disk copy below root/embed, opened so that no path leads out
 * of that folder, and falls back to Asset. No state is shared between calls; each uses its own
 * buffers and descriptors.
 */
#include "embed/embed.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

#include "common/log.hpp"
#include "common/posix_file.hpp"
#include "common/quote.hpp"
#include "embed/assets_table.hpp"

#ifdef __linux__
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

namespace tb::embed {

namespace {

// No built-in file comes near this; it only bounds a damaged stream.
constexpr std::size_t kMaxInflated = std::size_t{64} << 20U;
// A file on disk beyond this is not served; the built-in one is.
constexpr std::size_t kMaxDiskFile = std::size_t{64} << 20U;

// 15 + 16 selects the largest window and accepts only a gzip wrapper, the form the generator
// writes.
Result<std::string> gunzip(const detail::AssetBlob& blob) {
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) {
        return Fail("zlib: cannot start");
    }
    // inflate only reads through next_in, so dropping const here writes nothing to the table.
    z.next_in = const_cast<Bytef*>(blob.Data);  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    z.avail_in = static_cast<uInt>(blob.Size);
    std::string out;
    char buf[1U << 16U];
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        z.next_out = reinterpret_cast<Bytef*>(buf);  // NOLINT
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            const std::string why = z.msg != nullptr ? z.msg : "unexpected EOF";
            inflateEnd(&z);
            return Fail("gzip: " + why);
        }
        out.append(buf, sizeof buf - z.avail_out);
        // The check runs after appending, so up to one buffer past kMaxInflated is held before the
        // refusal.
        if (out.size() > kMaxInflated) {
            inflateEnd(&z);
            return Fail("gzip: too large");
        }
        // Z_OK with all input consumed and output room left means inflate needs bytes the blob
        // does not have: the stream ends before its end marker.
        if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) {
            inflateEnd(&z);
            return Fail("unexpected EOF");
        }
    }
    inflateEnd(&z);
    return out;
}

// Opens `rest` below the folder `dirFd` for reading, refusing any path (through "..", an
// absolute name or a symbolic link) that resolves outside it.
int openBeneath(int dirFd, const std::string& dirPath, const std::string& rest) {
#ifdef __linux__
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
    // RESOLVE_BENEATH has the kernel refuse "..", absolute names and symbolic links that leave
    // dirFd; RESOLVE_NO_MAGICLINKS also refuses /proc-style links.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, dirFd, rest.c_str(), &how, sizeof how);
    // Only ENOSYS, a kernel without openat2, falls through to realpath; any other result is final.
    if (fd >= 0 || errno != ENOSYS) {
        return static_cast<int>(fd);
    }
#else
    (void)dirFd;
#endif
    // Kernels without openat2: resolve the name, then open what it names only inside the folder.
    char dir[PATH_MAX];
    char file[PATH_MAX];
    if (::realpath(dirPath.c_str(), dir) == nullptr ||
        ::realpath((dirPath + "/" + rest).c_str(), file) == nullptr) {
        return -1;
    }
    const std::string d(dir);
    const std::string f(file);
    // The resolved file must start with the folder and a slash and name something beyond it: with
    // folder /srv/embed, /srv/embedx/a fails the slash test and /srv/embed itself fails the length
    // test.
    if (f.size() <= d.size() + 1 || f.compare(0, d.size(), d) != 0 || f[d.size()] != '/') {
        errno = EXDEV;
        return -1;
    }
    // O_NOFOLLOW makes the open fail if the final component is a symbolic link at this point.
    return ::open(file, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
}

// The file `rest` below root/embed, when it is a regular file that can be read whole.
std::optional<std::string> readBelowEmbed(const std::string& root, const std::string& rest) {
    // A NUL would end the C string early and open a shorter name than the one asked for.
    if (rest.empty() || rest.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    const std::string dirPath = root + "/embed";
    const UniqueFd dir(::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) {
        return std::nullopt;
    }
    const UniqueFd fd(openBeneath(dir.get(), dirPath, rest));
    if (fd.get() < 0) {
        return std::nullopt;
    }
    struct stat st {};
    // Folders, devices and pipes are refused; only a regular file replaces a built-in one.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    std::string out;
    char buf[1U << 16U];
    while (true) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        if (n == 0) {
            // An existing empty file gives empty bytes, which GetFile serves over the built-in
            // one.
            return out;
        }
        // Checked before appending, so a refused file is never held past kMaxDiskFile.
        if (out.size() + static_cast<std::size_t>(n) > kMaxDiskFile) {
            TB_LOG("{}/{} is larger than {} bytes; using the built-in file", dirPath, rest,
                   kMaxDiskFile);
            return std::nullopt;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace

Result<std::string> Asset(std::string_view name) {
    std::string key(name);
    // "embed\\app.js" and "embed/app.js" find the same entry.
    std::replace(key.begin(), key.end(), '\\', '/');
    const auto table = detail::Assets();
    // A miss leaves the iterator at the first greater name or the end, hence the equality test
    // below.
    const auto it = std::lower_bound(
        table.begin(), table.end(), key,
        [](const detail::AssetBlob& b, const std::string& k) { return b.Name < k; });
    if (it == table.end() || it->Name != key) {
        return Fail("Asset " + std::string(name) + " not found");
    }
    auto bytes = gunzip(*it);
    if (!bytes) {
        return Fail("Asset " + std::string(name) + " can't read by error: Read " + Quote(it->Name) +
                    ": " + bytes.error().Message);
    }
    return bytes;
}

std::vector<std::string> AssetNames() {
    std::vector<std::string> names;
    for (const auto& b : detail::Assets()) {
        names.emplace_back(b.Name);
    }
    return names;
}

std::string Files::GetFile(std::string_view name) const {
    std::string path(name);
    // Drops the first slash wherever it stands: "/embed/index.html" becomes "embed/index.html",
    // giving rest "index.html".
    if (const auto slash = path.find('/'); slash != std::string::npos) {
        path.erase(slash, 1);
    }
    constexpr std::string_view kFolder = "embed/";
    // Names outside embed/ never reach the disk.
    if (path.starts_with(kFolder)) {
        if (auto bytes = readBelowEmbed(root_, path.substr(kFolder.size()))) {
            return std::move(*bytes);
        }
    }
    if (auto bytes = Asset(path)) {
        return std::move(*bytes);
    }
    TB_LOG("didn't find file in embed");
    return {};
}

// Root "." resolves against the process's current working directory at each call.
std::string GetFile(std::string_view name) { return Files().GetFile(name); }

}  // namespace tb::embed
