/*
 * Tests the POSIX file helpers in a new mkdtemp directory for each test: capped reads, writes with
 * an exact mode, WriteAll's error text, and atomic replacement through a temporary file and a
 * rename. The fixture helpers read back the content, the permission bits and the directory entry
 * count. Tests use the count to show that no temporary file is left behind. Error messages are
 * expected as the operation, then the path, then the lower-case system text.
 */
#include "common/posix_file.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/matchers.hpp"

namespace tb {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class PosixFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, not a
        // string literal.
        char tmpl[] = "/tmp/tb-posix-file-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    [[nodiscard]] std::string path(const std::string& name) const { return dir_ / name; }
    static std::string slurp(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static unsigned mode(const std::string& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        // Keeps the permission, setuid, setgid and sticky bits and drops the file type bits of
        // st_mode.
        return st.st_mode & 07777U;
    }
    [[nodiscard]] std::size_t entries() const {
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
    }

    fs::path dir_;
};

TEST_F(PosixFileTest, ReadFileKeepsEveryByteUpToTheCap) {
    std::string bytes(200000, '\0');
    // i * 7 runs through every byte value, zero included, since 7 and 256 share no factor. A
    // reader that stops at a NUL or changes bytes would therefore fail the comparison.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i * 7);
    }
    ASSERT_THAT(WriteFileWithMode(path("f"), bytes, 0644), IsOk());

    struct Case {
        std::size_t Cap;
        bool OverCap;
    };
    // A cap equal to or above the size reads everything with OverCap false. One byte short, or a
    // cap of zero, sets OverCap. In every case, no more than Cap bytes come back.
    for (const Case c : {Case{bytes.size(), false}, Case{bytes.size() + 1, false},
                         Case{bytes.size() - 1, true}, Case{0, true}}) {
        auto got = ReadFile(path("f"), c.Cap);
        ASSERT_THAT(got, IsOk());
        EXPECT_EQ(got->OverCap, c.OverCap) << c.Cap;
        if (!c.OverCap) {
            EXPECT_EQ(got->Bytes, bytes);
        }
        EXPECT_LE(got->Bytes.size(), c.Cap);
    }
    // /dev/null with cap 0 reads nothing, yet it is not over the cap, because there is no byte
    // beyond it.
    auto empty = ReadFile("/dev/null", 0);
    ASSERT_THAT(empty, IsOk());
    EXPECT_FALSE(empty->OverCap);
}

TEST_F(PosixFileTest, ReadFileErrorsNameTheOperationAndPath) {
    auto missing = ReadFile(path("none"), 10);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Message, "open " + path("none") + ": no such file or directory");
    // Opening a directory read-only succeeds; the failure comes at read, which is why this message
    // begins with read and the one above with open.
    auto folder = ReadFile(dir_.string(), 10);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().Message, "read " + dir_.string() + ": is a directory");
}

TEST_F(PosixFileTest, WriteFileWithModeSetsTheExactModeWhateverTheUmask) {
    // Under umask 077, creating with 0644 alone would give 0600, so the later checks show that the
    // mode is applied regardless of the umask. The umask is put back before anything is asserted.
    const mode_t old = ::umask(0077);
    EXPECT_THAT(WriteFileWithMode(path("a"), "x", 0644), IsOk());
    ::umask(0);
    EXPECT_THAT(WriteFileWithMode(path("b"), "y", 0600), IsOk());
    ::umask(old);
    EXPECT_EQ(mode(path("a")), 0644U);
    EXPECT_EQ(mode(path("b")), 0600U);
    // An existing file is cut to the new text.
    EXPECT_THAT(WriteFileWithMode(path("a"), "", 0644), IsOk());
    EXPECT_EQ(slurp(path("a")), "");
}

TEST_F(PosixFileTest, WriteAllReportsTheSystemsText) {
    // Writing to a read-only descriptor fails with EBADF. Only the system text is expected, with
    // no operation or path in front.
    const int fd = ::open(path("ro").c_str(), O_RDONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    const Status s = WriteAll(fd, "x");
    ::close(fd);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message, "bad file descriptor");
}

TEST_F(PosixFileTest, ReplaceFileAtomicallyLeavesOnlyTheNewFile) {
    ASSERT_THAT(WriteFileWithMode(path("config.json"), "old", 0644), IsOk());
    // Opened before the replacement. Because rename swaps the directory entry rather than
    // rewriting the file, this descriptor keeps the old content.
    const int reader = ::open(path("config.json").c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);

    ASSERT_THAT(ReplaceFileAtomically(path("config.json"), "new text", 0600), IsOk());
    EXPECT_EQ(slurp(path("config.json")), "new text");
    EXPECT_EQ(mode(path("config.json")), 0600U);
    EXPECT_EQ(entries(), 1U);  // no temporary file left
    // A reader that had the old file open still sees it whole.
    char buf[8] = {};
    EXPECT_EQ(::read(reader, buf, sizeof buf), 3);
    EXPECT_EQ(std::string(buf, 3), "old");
    ::close(reader);
}

TEST_F(PosixFileTest, ReplaceFileAtomicallyFailsWithoutLeavingAFile) {
    // A folder in the way of the rename: the temporary file is written, then removed again.
    fs::create_directory(path("taken"));
    ASSERT_THAT(WriteFileWithMode(path("taken/inner"), "x", 0644), IsOk());
    // A rename onto a non-empty directory fails. The single remaining entry is the taken directory
    // itself.
    const Status renamed = ReplaceFileAtomically(path("taken"), "new", 0644);
    ASSERT_FALSE(renamed);
    EXPECT_THAT(renamed.error().Message, StartsWith("rename " + path("taken") + ": "));
    EXPECT_EQ(entries(), 1U);

    // The parent directory is missing, so even the temporary file cannot be opened. The message
    // names that temporary path, which lies in the target's directory under a fixed prefix.
    const Status opened = ReplaceFileAtomically(path("no/such/file"), "new", 0644);
    ASSERT_FALSE(opened);
    EXPECT_THAT(opened.error().Message, StartsWith("open " + path("no/such/") + ".tallowbird-"));
    EXPECT_THAT(opened.error().Message, HasSubstr("no such file or directory"));
}

}  // namespace
}  // namespace tb
