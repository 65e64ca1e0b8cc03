/*
 * Tests the streaming multipart/form-data parser and the form reader built on it. Bodies are
 * assembled from the valuePart and filePart helpers around the boundary kBoundary. ParseMultipart
 * takes a whole body at once, while MultipartParser takes any number of Feed calls followed by one
 * Finish. FormReader and ReadForm join URL query values with the parsed body into a Form. The
 * spill tests watch the process's open descriptors under /proc/self/fd to check that file data
 * beyond the memory budget goes to a temporary file and that the file is closed afterwards.
 */
#include "webserver/multipart.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/matchers.hpp"
#include "webserver/forms.hpp"

namespace tb::webserver {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// Must match the boundary parameter in kContentType, which the FormReader tests parse.
constexpr std::string_view kBoundary = "XbNd";
constexpr std::string_view kContentType = "multipart/form-data; boundary=XbNd";

// One value part: dashed boundary line, Content-Disposition header, blank line, value, then the
// CRLF that belongs to the next delimiter rather than to the value.
std::string valuePart(std::string_view name, std::string_view value) {
    return "--XbNd\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n" +
           std::string(value) + "\r\n";
}

// Same as valuePart, plus a filename parameter and a Content-Type header line.
std::string filePart(std::string_view name, std::string_view filename, std::string_view content) {
    return "--XbNd\r\nContent-Disposition: form-data; name=\"" + std::string(name) +
           "\"; filename=\"" + std::string(filename) +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + std::string(content) + "\r\n";
}

// The closing delimiter. Every well-formed body here ends with it.
const std::string kEnd = "--XbNd--\r\n";

// Reads an upload from memory or from the spill file. It records a failure and returns "" so the
// comparison that follows still runs.
std::string contentOf(const FileUpload& f) {
    auto got = f.ReadAll();
    EXPECT_THAT(got, IsOk());
    return got ? *got : std::string();
}

TEST(MultipartParserTest, ReadsValuesAndFiles) {
    // A preamble line before the first boundary and an epilogue after the closing one are ignored.
    // An empty value stays as "", and a CRLF inside a value is kept.
    const std::string body = "preamble line\r\n" + valuePart("label", "QUJD") +
                             valuePart("label", "") +
                             filePart("file", "dir/sub/label.zpl", "^XA^XZ") +
                             valuePart("label", "line1\r\nline2") + kEnd + "epilogue";
    auto form = ParseMultipart(kBoundary, body);
    ASSERT_THAT(form, IsOk());
    EXPECT_THAT(form->Values["label"], ElementsAre("QUJD", "", "line1\r\nline2"));
    ASSERT_EQ(form->Files["file"].size(), 1U);
    const FileUpload& f = form->Files["file"][0];
    // The directory part of the sent filename is dropped and only the last component is kept.
    EXPECT_EQ(f.Filename, "label.zpl");
    EXPECT_EQ(f.Size, 6U);
    EXPECT_TRUE(f.InMemory());
    EXPECT_EQ(contentOf(f), "^XA^XZ");
    // Headers are kept as sent, in order.
    EXPECT_THAT(f.Headers,
                ElementsAre(testing::Pair("Content-Disposition", testing::HasSubstr("label.zpl")),
                            testing::Pair("Content-Type", "application/octet-stream")));
}

// Every split of the body into two chunks, and one byte at a time, gives the same form: the
// boundary may straddle any chunk edge.
TEST(MultipartParserTest, ChunkEdgesDoNotMatter) {
    // Each value holds text that looks like a delimiter but is not one: the boundary one character
    // short, the full boundary followed by a letter, and CRLF plus dashes at the end of a file.
    const std::string body = valuePart("a", "x\r\n--XbN") + valuePart("b", "\r\n--XbNdy") +
                             filePart("f", "f.bin", "\r\n\r\n--") + "--XbNd--";
    auto once = ParseMultipart(kBoundary, body);
    ASSERT_THAT(once, IsOk());
    EXPECT_THAT(once->Values["a"], ElementsAre("x\r\n--XbN"));
    EXPECT_THAT(once->Values["b"], ElementsAre("\r\n--XbNdy"));
    ASSERT_EQ(once->Files["f"].size(), 1U);
    EXPECT_EQ(contentOf(once->Files["f"][0]), "\r\n\r\n--");
    // cut runs from 0 through body.size(), so an empty first Feed and an empty second Feed are
    // both covered.
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
        MultipartParser p{std::string(kBoundary)};
        ASSERT_THAT(p.Feed(std::string_view(body).substr(0, cut)), IsOk()) << cut;
        ASSERT_THAT(p.Feed(std::string_view(body).substr(cut)), IsOk()) << cut;
        auto got = p.Finish();
        ASSERT_THAT(got, IsOk()) << cut;
        EXPECT_EQ(got->Values, once->Values) << cut;
        EXPECT_EQ(contentOf(got->Files["f"][0]), "\r\n\r\n--") << cut;
    }
    // One byte per Feed, so every delimiter is split at every position.
    MultipartParser bytes{std::string(kBoundary)};
    for (const char c : body) {
        ASSERT_THAT(bytes.Feed(std::string_view(&c, 1)), IsOk());
    }
    auto got = bytes.Finish();
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->Values, once->Values);
}

TEST(MultipartParserTest, LineEndingVariants) {
    struct Case {
        std::string Name, Body;
        std::vector<std::string> Want;
    };
    // Bare LF works as a line end while a CRLF inside the value is kept. Also covered: blanks
    // after the boundary, an unquoted name, no line end after the final boundary, an empty value
    // right after the headers, a header continued on a line that starts with a space, and a body
    // with only the final boundary.
    for (const auto& c : std::vector<Case>{
             {"BareLineFeeds",
              "--XbNd\nContent-Disposition: form-data; name=\"v\"\n\nA\r\nB\n--XbNd--\n",
              {"A\r\nB"}},
             {"PaddingAfterBoundary",
              "--XbNd \t\r\nContent-Disposition: form-data; name=v\r\n\r\nA\r\n--XbNd-- \r\n",
              {"A"}},
             {"FinalBoundaryWithoutLineEnd", valuePart("v", "A") + "--XbNd--", {"A"}},
             {"EmptyBodyRightAfterHeaders",
              "--XbNd\r\nContent-Disposition: form-data; name=v\r\n\r\n--XbNd--",
              {""}},
             {"FoldedHeader",
              "--XbNd\r\nContent-Disposition: form-data;\r\n name=v\r\n\r\nA\r\n--XbNd--\r\n",
              {"A"}},
             {"OnlyFinalBoundary", "--XbNd--\r\n", {}},
         }) {
        auto got = ParseMultipart(kBoundary, c.Body);
        ASSERT_THAT(got, IsOk()) << c.Name;
        // An empty Want means no values at all, not a "v" holding an empty string.
        if (c.Want.empty()) {
            EXPECT_THAT(got->Values, IsEmpty()) << c.Name;
        } else {
            EXPECT_EQ(got->Values["v"], c.Want) << c.Name;
        }
    }
}

TEST(MultipartParserTest, MalformedBodiesAreErrors) {
    struct Case {
        std::string Name, Body, Error;
    };
    // A 20000-byte header line and 65 short header lines both hit the same header-size error.
    const std::string bigHeader = "X-Pad: " + std::string(20000, 'p') + "\r\n";
    std::string manyHeaders;
    for (int i = 0; i < 65; ++i) {
        manyHeaders += "X-H: 1\r\n";
    }
    // Anything that ends before the closing delimiter reports unexpected EOF. Other cases: a first
    // header line that starts with a space, text after the closing dashes or after the boundary,
    // and a 5000-byte line before the first boundary.
    for (const auto& c : std::vector<Case>{
             {"Empty", "", "multipart: unexpected EOF"},
             {"MissingFinalBoundary", valuePart("v", "A"), "multipart: unexpected EOF"},
             {"EndsInsideBody", "--XbNd\r\nContent-Disposition: form-data; name=v\r\n\r\nAB",
              "multipart: unexpected EOF"},
             {"EndsInsideHeaders", "--XbNd\r\nContent-Disposition: form-da",
              "multipart: unexpected EOF"},
             {"BoundaryAtEndWithoutDashes", valuePart("v", "A") + "--XbNd",
              "multipart: unexpected EOF"},
             {"HugeHeader", "--XbNd\r\n" + bigHeader + "\r\n" + kEnd,
              "multipart: MIME header too large"},
             {"TooManyHeaders", "--XbNd\r\n" + manyHeaders + "\r\n" + kEnd,
              "multipart: MIME header too large"},
             {"HeaderWithoutColon", "--XbNd\r\nno colon here\r\n\r\nA\r\n" + kEnd,
              "multipart: malformed MIME header line"},
             {"FoldedFirstHeader", "--XbNd\r\n folded\r\n\r\nA\r\n" + kEnd,
              "multipart: malformed MIME header line"},
             {"JunkAfterFinalDashes", valuePart("v", "A") + "--XbNd--junk\r\n",
              "multipart: unexpected line"},
             {"JunkAfterBoundary",
              "--XbNd\r\nContent-Disposition: form-data; name=v\r\n\r\nA\r\n--XbNd x\r\n" + kEnd,
              "multipart: unexpected line"},
             {"LongPreambleLine", std::string(5000, 'a') + "\r\n" + kEnd,
              "multipart: line too long"},
         }) {
        auto got = ParseMultipart(kBoundary, c.Body);
        ASSERT_FALSE(got.has_value()) << c.Name;
        EXPECT_EQ(got.error().Message, c.Error) << c.Name;
    }
}

TEST(MultipartParserTest, PartCountIsBounded) {
    std::string body;
    // 1000 parts are accepted and the 1001st is refused, so the cap is exactly 1000 parts.
    for (int i = 0; i < 1000; ++i) {
        body += valuePart("v", "x");
    }
    auto ok = ParseMultipart(kBoundary, body + kEnd);
    ASSERT_THAT(ok, IsOk());
    EXPECT_EQ(ok->Values["v"].size(), 1000U);
    auto tooMany = ParseMultipart(kBoundary, body + valuePart("v", "x") + kEnd);
    ASSERT_FALSE(tooMany.has_value());
    EXPECT_EQ(tooMany.error().Message, "multipart: too many parts");
}

// With a 1000-byte value budget, a 500-byte value passes but a 1000-byte value is refused, so a
// value as large as the whole budget does not fit.
TEST(MultipartParserTest, ValueMemoryIsBounded) {
    MultipartLimits limits;
    limits.MaxValueMemory = 1000;
    limits.MaxFileMemory = 0;
    const std::string fits = valuePart("v", std::string(500, 'a'));
    EXPECT_THAT(ParseMultipart(kBoundary, fits + kEnd, limits), IsOk());
    auto big = ParseMultipart(kBoundary, valuePart("v", std::string(1000, 'a')) + kEnd, limits);
    ASSERT_FALSE(big.has_value());
    EXPECT_EQ(big.error().Message, "multipart: message too large");
}

TEST(MultipartParserTest, NamelessAndNonFormDataPartsAreDropped) {
    // Dropped: a part with no Content-Disposition, a disposition other than form-data, and an
    // empty name. A file part with an empty filename is kept.
    const std::string body =
        "--XbNd\r\nContent-Type: text/plain\r\n\r\nno disposition\r\n"
        "--XbNd\r\nContent-Disposition: attachment; name=a\r\n\r\nnot form-data\r\n"
        "--XbNd\r\nContent-Disposition: form-data; name=\"\"\r\n\r\nempty name\r\n"
        "--XbNd\r\nContent-Disposition: form-data; name=\"file\"; filename=\"\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n\r\n" +
        kEnd;
    auto got = ParseMultipart(kBoundary, body);
    ASSERT_THAT(got, IsOk());
    // An empty file input arrives as an empty plain value, not as an upload.
    EXPECT_EQ(got->Values, (FormValues{{"file", {""}}}));
    EXPECT_THAT(got->Files, IsEmpty());
}

// Each process gets its own temporary folder under the system temp path, removed after each test.
class SpillTest : public testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("tb-spill-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Counts the entries in /proc/self/fd. The iterator's own descriptor is counted every time, so
    // differences between two counts stay exact.
    static std::size_t openFiles() {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e :
             std::filesystem::directory_iterator("/proc/self/fd")) {
            ++n;
        }
        return n;
    }

    std::filesystem::path dir_;
};

// Files beyond the memory budget go to one temporary file that has no name on disk and is
// closed with the last upload that uses it.
TEST_F(SpillTest, LargeFilesSpillAndLeaveNothingBehind) {
    const std::size_t before = openFiles();
    // 5000 bytes in a repeating pattern that includes zero bytes, so a truncated or shifted copy
    // fails the comparison.
    std::string big(5000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>(i * 7);
    }
    FormLimits limits;
    // A 1024-byte budget: the 1000-byte file fits and leaves 24 bytes. The two 5000-byte files go
    // to disk, and the 4-byte one still fits in memory.
    limits.Multipart.MaxFileMemory = 1024;
    limits.Multipart.TempDir = dir_;
    const std::string body = filePart("file", "small.bin", std::string(1000, 's')) +
                             filePart("file", "big.bin", big) + filePart("file", "b2", "xyzw") +
                             filePart("other", "o.bin", big) + kEnd;
    {
        FormReader reader("POST", "", kContentType, limits);
        // 777-byte slices, so part boundaries and spill writes fall across Feed calls.
        for (std::size_t at = 0; at < body.size(); at += 777) {
            ASSERT_THAT(reader.Feed(std::string_view(body).substr(at, 777)), IsOk());
        }
        const Form form = reader.Finish();
        ASSERT_EQ(form.BodyError(), "");
        const auto& files = form.Files("file");
        ASSERT_EQ(files.size(), 3U);
        EXPECT_TRUE(files[0].InMemory());
        EXPECT_FALSE(files[1].InMemory());
        EXPECT_TRUE(files[2].InMemory());  // the 24 bytes left of the budget still hold it
        EXPECT_EQ(contentOf(files[0]), std::string(1000, 's'));
        EXPECT_EQ(contentOf(files[1]), big);
        EXPECT_EQ(files[1].Size, big.size());
        EXPECT_EQ(contentOf(files[2]), "xyzw");
        EXPECT_EQ(contentOf(*form.File("other")), big);
        // The spilled data is in use, yet the folder is empty because the temporary file has no
        // name.
        EXPECT_TRUE(std::filesystem::is_empty(dir_));
        // Exactly one more descriptor for both spilled uploads, which share the one file.
        EXPECT_EQ(openFiles(), before + 1);
    }
    // Once the Form is destroyed at the end of the block, the spill file's descriptor is closed.
    EXPECT_EQ(openFiles(), before);
}

TEST_F(SpillTest, FailedBodyClosesTheSpillFile) {
    const std::size_t before = openFiles();
    MultipartLimits limits;
    limits.MaxFileMemory = 10;
    limits.TempDir = dir_;
    MultipartParser p{std::string(kBoundary), limits};
    // 100 bytes against a 10-byte budget spills at once. The body has no closing delimiter, so
    // Finish fails.
    ASSERT_THAT(p.Feed(filePart("f", "a", std::string(100, 'a'))), IsOk());
    EXPECT_EQ(openFiles(), before + 1);
    EXPECT_FALSE(p.Finish().has_value());
    EXPECT_EQ(openFiles(), before);
}

TEST_F(SpillTest, DefaultBudgetKeeps32MiBInMemory) {
    // 32 << 20 is 33554432 bytes. A file of exactly that size stays in memory, and one byte more
    // spills.
    const std::size_t budget = std::size_t{32} << 20;
    FormLimits limits;
    limits.Multipart.TempDir = dir_;
    const Form inMemory = ReadForm("POST", "", kContentType,
                                   filePart("file", "a", std::string(budget, 'a')) + kEnd, limits);
    ASSERT_NE(inMemory.File("file"), nullptr);
    EXPECT_TRUE(inMemory.File("file")->InMemory());
    const Form spilled =
        ReadForm("POST", "", kContentType,
                 filePart("file", "a", std::string(budget + 1, 'a')) + kEnd, limits);
    ASSERT_NE(spilled.File("file"), nullptr);
    EXPECT_FALSE(spilled.File("file")->InMemory());
    EXPECT_EQ(spilled.File("file")->Size, budget + 1);
}

TEST(ReadFormTest, MultipartQueryValuesComeFirst) {
    // For the same name, query values come before body values. The empty body value for printer is
    // kept.
    const Form f = ReadForm("POST", "label=q&printer=P2", kContentType,
                            valuePart("label", "b1") + valuePart("printer", "") +
                                filePart("file", "x.png", "PNG") + kEnd);
    EXPECT_THAT(f.Values("label"), ElementsAre("q", "b1"));
    EXPECT_THAT(f.Values("printer"), ElementsAre("P2", ""));
    ASSERT_NE(f.File("file"), nullptr);
    EXPECT_EQ(f.File("file")->Filename, "x.png");
    // A file part is only reachable through File, never as a value.
    EXPECT_THAT(f.Values("file"), IsEmpty());
}

TEST(ReadFormTest, MalformedMultipartLeavesOnlyTheQuery) {
    // The body lacks its closing delimiter. The query values survive and BodyError holds the
    // parser's message.
    const Form f = ReadForm("POST", "a=1", kContentType, valuePart("a", "2"));
    EXPECT_THAT(f.Values("a"), ElementsAre("1"));
    EXPECT_EQ(f.BodyError(), "multipart: unexpected EOF");
    EXPECT_EQ(f.File("file"), nullptr);
}

TEST(MultipartBoundaryTest, ComesFromTheContentType) {
    struct Case {
        std::string ContentType, Want, Error;
    };
    // Media type and parameter names match in any case, and a quoted boundary may hold a space and
    // a colon. A missing parameter, an empty quoted one, an empty unquoted one (reported as the
    // wrong media type), another subtype, and a 201-byte boundary are each rejected with their own
    // message.
    for (const auto& c :
         {Case{"multipart/form-data; boundary=abc", "abc", ""},
          Case{R"(Multipart/Form-Data; Boundary="a b:c")", "a b:c", ""},
          Case{"multipart/form-data", "", "no multipart boundary param in Content-Type"},
          Case{R"(multipart/form-data; boundary="")", "", "multipart: boundary is empty"},
          Case{"multipart/form-data; boundary=", "",
               "request Content-Type isn't multipart/form-data"},
          Case{"multipart/mixed; boundary=a", "", "request Content-Type isn't multipart/form-data"},
          Case{"multipart/form-data; boundary=" + std::string(201, 'b'), "",
               "multipart: boundary too long"}}) {
        auto got = MultipartBoundary(c.ContentType);
        if (c.Error.empty()) {
            ASSERT_THAT(got, IsOk()) << c.ContentType;
            EXPECT_EQ(*got, c.Want);
        } else {
            ASSERT_FALSE(got.has_value()) << c.ContentType;
            EXPECT_EQ(got.error().Message, c.Error);
        }
    }
}

}  // namespace
}  // namespace tb::webserver
