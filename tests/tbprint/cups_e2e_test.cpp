// Jobs through the real lpr and lpstat into a private cupsd whose printers are TCP sinks. Run by
// tests/system/with_cups.sh, which provides the queues; skipped when run on its own.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/thread_annotations.hpp"
#include "support/capture_sink.hpp"
#include "tbprint/printer.hpp"

namespace tb::tbprint {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::SizeIs;
using ::testing::StartsWith;

// Runs the real commands and remembers every job file it was handed, to check they are gone.
class SpyRunner final : public Runner {
public:
    std::vector<std::string> Paths() const TB_EXCLUDES(mu_) {
        MutexLock lock(mu_);
        return paths_;
    }

protected:
    RunResult RunCommand(const std::string& command, const std::vector<std::string>& args,
                         const std::optional<Environment>& env) override TB_EXCLUDES(mu_) {
        {
            MutexLock lock(mu_);
            // Each command's last argument is taken as its job file, so args must not be empty. It
            // is recorded before the command runs, so it is kept even when the command fails.
            paths_.push_back(args.back());
        }
        return DefaultRunner().Run(command, args, env);
    }

private:
    mutable Mutex mu_;
    std::vector<std::string> paths_ TB_GUARDED_BY(mu_);
};

// Sets (or, for nullopt, removes) environment variables for one test and puts the old values back.
class ScopedEnv {
public:
    using Vars = std::vector<std::pair<std::string, std::optional<std::string>>>;
    // Each variable's old value is saved before it is changed. A name listed twice therefore
    // saves, for its second entry, the value set by its first.
    explicit ScopedEnv(const Vars& vars) {
        for (const auto& [name, value] : vars) {
            const char* old = std::getenv(name.c_str());
            saved_.emplace_back(name,
                                old != nullptr ? std::optional<std::string>(old) : std::nullopt);
            set(name, value);
        }
    }
    ~ScopedEnv() {
        // Restoring in reverse undoes the last change first. For a name listed twice, the first
        // entry's saved value, which is the original, is set last.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            set(it->first, it->second);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    static void set(const std::string& name, const std::optional<std::string>& value) {
        // An existing value is overwritten, and nullopt removes the variable instead; neither
        // call's result is checked.
        value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    }
    Vars saved_;
};

// Names in the sink directory that fully match job-<digits>.bin. Through the error_code overload,
// a missing or unreadable directory yields an empty set instead of throwing.
std::set<std::string> jobFiles(const fs::path& sink) {
    static const std::regex kJobName("job-[0-9]+\\.bin");
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(sink, ec)) {
        const std::string name = entry.path().filename().string();
        if (std::regex_match(name, kJobName)) {
            names.insert(name);
        }
    }
    return names;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The first job file that was not in `before`, once the printer has received it whole. Delivery
// runs through cupsd's scheduler, filters and backend, so the deadline is generous.
std::optional<std::string> waitForNewJob(const fs::path& sink,
                                         const std::set<std::string>& before) {
    // A steady clock keeps the 120-second deadline unaffected by wall-clock changes. At 50 ms per
    // poll that allows about 2400 scans.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
        // The set is ordered by name as text, so with two new files job-10.bin is found before
        // job-9.bin.
        for (const auto& name : jobFiles(sink)) {
            if (!before.contains(name)) {
                return readFile(sink / name);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
}

// A one-page PDF drawing a frame, with a correct cross-reference table.
std::string smallPdf() {
    const std::string content = "4 w 10 10 268 124 re S\n";
    const std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 288 144] /Contents 4 0 R /Resources << >> >>",
        fmt::format("<< /Length {} >>\nstream\n{}endstream", content.size(), content)};
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // Each offset is the object's byte position from the start of the file, taken before its
        // header is written. Object 1 starts at 9, just after the 9-byte header line.
        offsets.push_back(pdf.size());
        pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
    }
    const std::size_t xref = pdf.size();
    // The table covers objects 0 to 4, so the count is 5; entry 0 is the fixed head of the free
    // list.
    pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
    for (const std::size_t off : offsets) {
        // Every entry is exactly 20 bytes: a ten-digit zero-padded offset, a blank, generation
        // 00000, a blank, n, a blank and a line feed.
        pdf += fmt::format("{:010} 00000 n \n", off);
    }
    // startxref holds the offset of the xref keyword itself, measured before the table was
    // appended.
    pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n",
                       objects.size() + 1, xref);
    return pdf;
}

struct Queue {
    std::string Name;
    fs::path Sink;
};

class CupsTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* rawSink = std::getenv("TB_CUPS_RAW_SINK");
        if (rawSink == nullptr) {
            GTEST_SKIP() << "needs the private CUPS of tests/system/with_cups.sh";
        }
        raw_ = {std::getenv("TB_CUPS_RAW_QUEUE"), rawSink};
        doc_ = {std::getenv("TB_CUPS_DOC_QUEUE"), std::getenv("TB_CUPS_DOC_SINK")};
    }
    // Runs after every test body, passed or failed: no job file handed to a command may still
    // exist once the test ends.
    void TearDown() override {
        for (const auto& path : runner_.Paths()) {
            EXPECT_FALSE(fs::exists(path)) << "job file left behind: " << path;
        }
    }

    Queue raw_;
    Queue doc_;
    SpyRunner runner_;
    // lpr translates its complaints; the assertions below hold the English ones.
    ScopedEnv english_{{{"LANG", "C"}, {"LC_ALL", "C"}, {"LC_MESSAGES", "C"}}};
};

TEST_F(CupsTest, PrintRawDeliversExactlyTheBytes) {
    // A short header followed by 64 rounds of every byte value from 0 to 255. These 16384 bytes
    // include NUL, CR and LF, so any change on the way shows up.
    std::string label = "^XA^FO50,50^ADN,36,20^FDHello^FS^XZ\r\n";
    for (int round = 0; round < 64; ++round) {
        for (int b = 0; b < 256; ++b) {
            label += static_cast<char>(b);
        }
    }
    // Files already in the sink are noted first, so a job left by an earlier test is not mistaken
    // for this one.
    const auto before = jobFiles(raw_.Sink);
    test::ScopedLogCapture cap;

    Printer(raw_.Name, runner_).PrintRaw(label);

    EXPECT_THAT(cap->Messages(), ElementsAre("Printer Name is: " + raw_.Name, ""));
    const auto got = waitForNewJob(raw_.Sink, before);
    ASSERT_TRUE(got.has_value()) << "no job reached " << raw_.Sink;
    // Sizes are compared first so that a truncated job is reported plainly. The byte comparison
    // uses EXPECT_TRUE to keep 16 KB of binary out of the failure text.
    EXPECT_EQ(got->size(), label.size());
    EXPECT_TRUE(*got == label) << "the printer received other bytes than the job's";
    EXPECT_THAT(runner_.Paths(), SizeIs(1));
}

TEST_F(CupsTest, PrintSendsADocumentThroughTheDriver) {
    const auto before = jobFiles(doc_.Sink);
    test::ScopedLogCapture cap;

    Printer(doc_.Name, runner_).Print(smallPdf());

    EXPECT_THAT(cap->Messages(), ElementsAre("Printer Name is: " + doc_.Name, ""));
    const auto got = waitForNewJob(doc_.Sink, before);
    ASSERT_TRUE(got.has_value()) << "no job reached " << doc_.Sink;
    // The sink receives the driver's output, which does not begin with the PDF's own header.
    EXPECT_THAT(*got, StartsWith("~DGR:CUPS.GRF,"));
    EXPECT_THAT(*got, HasSubstr("^XZ"));
}

TEST_F(CupsTest, SharedPrinterPrintsOnTheChosenQueue) {
    const auto before = jobFiles(raw_.Sink);
    // The job must reach the queue named in PrintRawOn, not one called zebra.
    SharedPrinter shared("zebra", runner_);
    shared.PrintRawOn(raw_.Name, "^XA^FDshared^FS^XZ");
    EXPECT_EQ(waitForNewJob(raw_.Sink, before), "^XA^FDshared^FS^XZ");
}

// Each failed print logs three messages (the name, the exit status and lpr's complaint) and then
// returns normally, so six messages arrive in all.
TEST_F(CupsTest, UnknownPrinterIsLoggedAndTheCallerGoesOn) {
    test::ScopedLogCapture cap;

    Printer(raw_.Name + "_Missing", runner_).PrintRaw("^XA^XZ");
    Printer("", runner_).PrintRaw("^XA^XZ");

    const auto messages = cap->Messages();
    ASSERT_THAT(messages, SizeIs(6));
    EXPECT_THAT(std::vector(messages.begin(), messages.begin() + 3),
                ElementsAre("Printer Name is: " + raw_.Name + "_Missing", "exit status 1",
                            "lpr: Error - The printer or class does not exist.\n"));
    // An empty name reaches lpr as an empty argument; it complains.
    EXPECT_EQ(messages[3], "Printer Name is: ");
    EXPECT_THAT(messages[4], StartsWith("exit status "));
    EXPECT_THAT(messages[5], StartsWith("lpr: "));
    // A job file is made and handed to lpr even when the queue is unknown or unnamed, and TearDown
    // checks that both are gone.
    EXPECT_THAT(runner_.Paths(), SizeIs(2));
}

struct LanguageCase {
    std::string Name;
    ScopedEnv::Vars Env;
};
void PrintTo(const LanguageCase& c, std::ostream* os) { *os << c.Name; }

class CupsListTest : public CupsTest, public ::testing::WithParamInterface<LanguageCase> {};

// lpstat says "Gerät für Label_Writer: ..." in German: the listing must not depend on the
// language the server was started in, whichever variable carries it.
TEST_P(CupsListTest, ListsBothQueuesWhateverTheServersLanguage) {
    // Built after the fixture's English settings and destroyed before them, so it restores C; the
    // fixture then restores the process's own values.
    const ScopedEnv language(GetParam().Env);
    test::ScopedLogCapture cap;

    EXPECT_THAT(GetAvailablePrinterNames(runner_), IsSupersetOf({raw_.Name, doc_.Name}));
    std::vector<std::string> names;
    for (const PrinterQueue& p : GetAvailablePrinters(runner_)) {
        names.push_back(p.Name);
    }
    EXPECT_THAT(names, IsSupersetOf({raw_.Name, doc_.Name}));

    const auto messages = cap->Messages();
    ASSERT_THAT(messages, SizeIs(2));  // the whole lpstat output, once per call
    // The logged listing must hold the English wording under each German setting, since translated
    // lines yield no names.
    EXPECT_THAT(messages[0], HasSubstr("device for " + raw_.Name + ": socket://127.0.0.1:"));
    EXPECT_THAT(messages[0], EndsWith("\n"));
}

// Each case sets German through one variable and removes those that would take precedence over it,
// where LC_ALL outranks LC_MESSAGES, which outranks LANG.
constexpr char kGerman[] = "de_DE.UTF-8";
INSTANTIATE_TEST_SUITE_P(
    Languages, CupsListTest,
    ::testing::Values(
        LanguageCase{"LANG",
                     {{"LANG", kGerman}, {"LC_ALL", std::nullopt}, {"LC_MESSAGES", std::nullopt}}},
        LanguageCase{"LC_ALL", {{"LANG", "C"}, {"LC_ALL", kGerman}, {"LC_MESSAGES", std::nullopt}}},
        LanguageCase{"LC_MESSAGES",
                     {{"LANG", "C"}, {"LC_ALL", std::nullopt}, {"LC_MESSAGES", kGerman}}}),
    [](const ::testing::TestParamInfo<LanguageCase>& p) { return p.param.Name; });

}  // namespace
}  // namespace tb::tbprint
