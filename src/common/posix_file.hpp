#pragma once
// File loops every package needs: whole writes and reads that survive short transfers and
// interrupted calls, files written with an exact mode, and atomic replacement. Error texts take
// the form "open /x: no such file or directory".

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"

namespace tb {

// Owns a descriptor and closes it once.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.fd_, -1));
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

private:
    int fd_;
};

// Writes every byte. The error is the system's text alone ("no space left on device"); the
// caller says what it was writing.
[[nodiscard]] Status WriteAll(int fd, std::string_view bytes);

// Writes every byte at `offset`, leaving the file offset alone.
[[nodiscard]] Status WriteAllAt(int fd, std::string_view bytes, off_t offset);

// Reads exactly `size` bytes at `offset`; a file that ends before gives "unexpected end of file".
// The error is the system's text alone.
[[nodiscard]] Result<std::string> ReadExactlyAt(int fd, std::size_t size, off_t offset);

// A file's bytes, read whole unless it is longer than the cap.
struct FileBytes {
    std::string Bytes;
    bool OverCap = false;  // reading stopped at the cap; Bytes is incomplete
};

// Reads the file at `path`, keeping at most `cap` bytes.
[[nodiscard]] Result<FileBytes> ReadFile(const std::string& path, std::size_t cap);

// Creates or truncates `path` and writes `bytes`; the file ends with exactly `mode`, whatever
// the umask, and is owner-only until then, so a key is never readable by others.
[[nodiscard]] Status WriteFileWithMode(const std::string& path, std::string_view bytes,
                                       mode_t mode);

// Replaces `path` by a file holding `bytes` with `mode`: written to a temporary file in the same
// folder, flushed, then renamed over it, so a reader or a crash sees the old file or the new one,
// never half of one.
[[nodiscard]] Status ReplaceFileAtomically(const std::string& path, std::string_view bytes,
                                           mode_t mode);

}  // namespace tb
