/*
 * POSIX file helpers built on one pattern: retry a system call on EINTR, loop until every byte has
 * moved, and turn errno into the error text. WriteFileWithMode and ReplaceFileAtomically both open
 * a descriptor and hand it to finishFile, which writes, sets the mode, optionally syncs and
 * closes. ReplaceFileAtomically then renames its temporary file over the target.
 */
#include "common/posix_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "common/text.hpp"

namespace tb {

namespace {

std::string failed(std::string_view op, const std::string& path, int err) {
    return std::string(op) + " " + path + ": " + ErrnoText(err);
}

// Writes, sets the mode and closes `fd`; the error names `path`.
Status finishFile(UniqueFd fd, const std::string& path, std::string_view bytes, mode_t mode,
                  bool flush) {
    if (auto written = WriteAll(fd.get(), bytes); !written) {
        return Fail("write " + path + ": " + written.error().Message);
    }
    if (::fchmod(fd.get(), mode) != 0) {
        return Fail(failed("chmod", path, errno));
    }
    if (flush && ::fsync(fd.get()) != 0) {
        return Fail(failed("sync", path, errno));
    }
    // Released before close so UniqueFd will not close it again; the close result is checked
    // because some file systems report write failures only there.
    if (::close(fd.release()) != 0) {
        return Fail(failed("close", path, errno));
    }
    return {};
}

}  // namespace

void UniqueFd::reset(int fd) {
    // Any error from closing the old descriptor is dropped.
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

Status WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Fail(ErrnoText(errno));
        }
        // write may move fewer bytes than asked; the loop resumes after them.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Status WriteAllAt(int fd, std::string_view bytes, off_t offset) {
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Fail(ErrnoText(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
        offset += n;
    }
    return {};
}

Result<std::string> ReadExactlyAt(int fd, std::size_t size, off_t offset) {
    std::string out(size, '\0');
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n =
            ::pread(fd, out.data() + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Fail(ErrnoText(errno));
        }
        // pread returns 0 only at end of file, so a short file cannot loop forever.
        if (n == 0) {
            return Fail("unexpected end of file");
        }
        done += static_cast<std::size_t>(n);
    }
    return out;
}

Result<FileBytes> ReadFile(const std::string& path, std::size_t cap) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        return Fail(failed("open", path, errno));
    }
    FileBytes out;
    std::array<char, 65536> buf{};
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Fail(failed("read", path, errno));
        }
        if (n == 0) {
            return out;
        }
        const auto got = static_cast<std::size_t>(n);
        // Returns with only the bytes kept before the refused chunk: cap 100000 keeps the first
        // 65536 bytes and stops at the second read, so Bytes can be shorter than cap.
        if (got > cap - out.Bytes.size()) {
            out.OverCap = true;
            return out;
        }
        out.Bytes.append(buf.data(), got);
    }
}

Status WriteFileWithMode(const std::string& path, std::string_view bytes, mode_t mode) {
    // A new file starts at 0600, which the umask can only narrow; fchmod then sets the exact mode.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        return Fail(failed("open", path, errno));
    }
    return finishFile(std::move(fd), path, bytes, mode, false);
}

Status ReplaceFileAtomically(const std::string& path, std::string_view bytes, mode_t mode) {
    const std::size_t slash = path.rfind('/');
    // The temporary file sits beside the target so the rename stays within one file system and is
    // atomic; a path without a slash uses the current folder.
    std::string temp = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) +
                       ".tallowbird-XXXXXX";
    UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd.get() < 0) {
        return Fail(failed("open", temp, errno));
    }
    Status done = finishFile(std::move(fd), temp, bytes, mode, true);
    if (done && ::rename(temp.c_str(), path.c_str()) != 0) {
        done = Fail(failed("rename", path, errno));
    }
    // On any failure, a failed rename included, the temporary file is removed.
    if (!done) {
        ::unlink(temp.c_str());
    }
    return done;
}

}  // namespace tb
