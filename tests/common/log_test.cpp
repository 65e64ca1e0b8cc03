/*
 * Checks two things: the line format that TB_LOG produces, and the size-, count- and age-based
 * rotation of RotatingFileSink. The format test records log lines through a capture sink. The
 * rotation tests use a fake clock and a temporary directory made fresh for each test. They write
 * records of exact byte sizes through a helper that goes around TB_LOG, and they call
 * WaitForCleanup before listing the directory. Backup names come from the fake clock, so advancing
 * the clock sets both the names and which backups count as old.
 */
#include "common/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "common/rotating_file_sink.hpp"
#include "support/capture_sink.hpp"
#include "support/fake_clock.hpp"

namespace tb::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ElementsAre;

TEST(LogLineTest, HasLocalDateTimeFileLineAndOneLineEnd) {
    test::ScopedLogCapture cap;
    // The TB_LOG call must stay on the very next line; each line inserted between them puts the
    // expected number off by one.
    const int line = __LINE__ + 1;
    TB_LOG("Printer Name is: {}", "Label_Writer");
    TB_LOG("No host provided using: {}\n", "\"10.0.0.5\"");
    // Each captured record keeps its own trailing line end, and both regexes below require exactly
    // one.
    const auto lines = cap->Lines();
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d log_test\.cpp:)" +
                             std::to_string(line) + ": Printer Name is: Label_Writer\n")))
        << lines[0];
    // A message that ends in a line end gets no second one.
    EXPECT_TRUE(std::regex_match(
        lines[1], std::regex(R"(.* log_test\.cpp:\d+: No host provided using: "10\.0\.0\.5"\n)")))
        << lines[1];
}

class RotatingFileSinkTest : public testing::Test {
protected:
    void SetUp() override {
        // The name holds the process id and the test name, so concurrent runs and separate tests
        // do not share files. Anything left over from an earlier run is removed first.
        dir_ = fs::temp_directory_path() /
               ("tb-log-test-" + std::to_string(::getpid()) + "-" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Writes one record of exactly `bytes` bytes, line end included.
    static void write(RotatingFileSink& sink, std::size_t bytes) {
        // bytes must be at least 1; for 0, bytes - 1 wraps to the largest size_t and the string
        // cannot be built.
        const std::string payload(bytes - 1, 'x');  // the test formatter adds only "\n"
        spdlog::details::log_msg msg(spdlog::source_loc{}, "t", spdlog::level::info, payload);
        sink.log(msg);
    }

    // Sorted because directory_iterator gives no order and ElementsAre compares position by
    // position.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) {
            out.push_back(e.path().filename().string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    static std::unique_ptr<RotatingFileSink> makeSink(const fs::path& dir,
                                                      const test::FakeClock& clock,
                                                      RotationLimits limits) {
        // The pattern %v keeps only the message text, so a record on disk is its payload plus the
        // line end, which is what write() counts on.
        auto sink = std::make_unique<RotatingFileSink>(dir.string(), clock, limits);
        sink->set_pattern("%v");
        return sink;
    }

    fs::path dir_;
    // 2021-03-04T05:06:07.089Z
    test::FakeClock clock_{std::chrono::system_clock::from_time_t(1614834367) + 89ms};
};

TEST_F(RotatingFileSinkTest, BackupNamesCarryUtcMilliseconds) {
    // The name carries the UTC time to the millisecond, with dashes in place of colons.
    // ParseBackupName turns it back into the same instant. It gives nothing for the live file
    // name, for an extra suffix, or for a non-digit in the milliseconds.
    EXPECT_EQ(BackupName(clock_.Now()), "log-2021-03-04T05-06-07.089.log");
    EXPECT_EQ(ParseBackupName("log-2021-03-04T05-06-07.089.log"), clock_.Now());
    EXPECT_FALSE(ParseBackupName("log.log"));
    EXPECT_FALSE(ParseBackupName("log-2021-03-04T05-06-07.089.log.gz"));
    EXPECT_FALSE(ParseBackupName("log-2021-03-04T05-06-07.08x.log"));
}

TEST_F(RotatingFileSinkTest, RotatesBeforeAWriteThatWouldPassTheLimit) {
    // 60 + 40 = 100 equals MaxBytes, so both records stay in log.log. The next 1-byte record would
    // make 101, so the full file first becomes a backup named after the clock one second later.
    // The new log.log then holds just that 1 byte.
    auto sink = makeSink(dir_, clock_, {.MaxBytes = 100, .MaxBackups = 1, .MaxAge = 168h});
    write(*sink, 60);
    write(*sink, 40);  // exactly at the limit: no rotation
    EXPECT_THAT(names(), ElementsAre("log.log"));
    clock_.Advance(1s);
    write(*sink, 1);
    // Any pending backup cleanup must have ended before the directory is listed.
    sink->WaitForCleanup();
    EXPECT_THAT(names(), ElementsAre("log-2021-03-04T05-06-08.089.log", "log.log"));
    EXPECT_EQ(fs::file_size(dir_ / "log-2021-03-04T05-06-08.089.log"), 100U);
    EXPECT_EQ(fs::file_size(dir_ / "log.log"), 1U);
}

TEST_F(RotatingFileSinkTest, KeepsOneBackupAndDropsOversizedMessages) {
    auto sink = makeSink(dir_, clock_, {.MaxBytes = 100, .MaxBackups = 1, .MaxAge = 168h});
    // After the first write, each 80-byte record would make 160 > 100, so writes two and three
    // each rotate, at +1s and +2s. With MaxBackups = 1, only the +2s backup is expected to remain.
    for (int i = 0; i < 3; ++i) {
        write(*sink, 80);
        clock_.Advance(1s);
    }
    // This record neither appears nor causes a rotation; otherwise a backup stamped +3s would
    // exist, and log.log would not hold 80 bytes.
    write(*sink, 101);  // larger than a whole file: never written
    sink->WaitForCleanup();
    EXPECT_THAT(names(), ElementsAre("log-2021-03-04T05-06-09.089.log", "log.log"));
    EXPECT_EQ(fs::file_size(dir_ / "log.log"), 80U);
}

TEST_F(RotatingFileSinkTest, AppendsToAnExistingFileAndRemovesOldBackups) {
    // The existing file holds 4 bytes, so appending 10 gives the 14 checked below. Its mode 0640
    // is what the file created at rotation must keep.
    std::ofstream(dir_ / "log.log") << "old\n";
    fs::permissions(dir_ / "log.log", fs::perms(0640));
    // Against the fake clock, one backup is about a month old and one is three days old. With
    // MaxAge 168h, only the first should be removed. notes.txt does not have the backup name form
    // and must survive.
    std::ofstream(dir_ / "log-2021-02-01T00-00-00.000.log") << "a month old\n";
    std::ofstream(dir_ / "log-2021-03-01T00-00-00.000.log") << "three days old\n";
    std::ofstream(dir_ / "notes.txt") << "not ours\n";
    {
        auto sink = makeSink(dir_, clock_, {.MaxBytes = 100, .MaxBackups = 1, .MaxAge = 168h});
        write(*sink, 10);
        sink->WaitForCleanup();
        EXPECT_THAT(names(),
                    ElementsAre("log-2021-03-01T00-00-00.000.log", "log.log", "notes.txt"));
        EXPECT_EQ(fs::file_size(dir_ / "log.log"), 14U);

        // Eight days later the three-day-old backup is past the age limit; the new file keeps
        // the old one's permissions.
        clock_.Advance(8 * 24h);
        // 14 + 95 = 109 passes 100, so this write rotates. log.log becomes a backup stamped with
        // the advanced clock, and cleanup runs again.
        write(*sink, 95);
        sink->WaitForCleanup();
    }
    EXPECT_THAT(names(), ElementsAre("log-2021-03-12T05-06-07.089.log", "log.log", "notes.txt"));
    EXPECT_EQ(fs::status(dir_ / "log.log").permissions(), fs::perms(0640));
}

TEST_F(RotatingFileSinkTest, NewFileIsCreatedWithMode0644) {
    // A umask of 077 would strip the group and other bits from an ordinary create, so getting 0644
    // shows the sink sets the mode itself. Empty limits take the sink's defaults, and the inner
    // scope closes the sink before the umask is restored.
    const mode_t old = ::umask(077);
    {
        auto sink = makeSink(dir_, clock_, {});
        write(*sink, 10);
    }
    ::umask(old);
    EXPECT_EQ(fs::status(dir_ / "log.log").permissions(), fs::perms(0644));
}

}  // namespace
}  // namespace tb::log
