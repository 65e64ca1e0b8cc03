// The built-in web files and the lookup that lets files on disk replace them.
#include "embed/embed.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "support/capture_sink.hpp"

namespace tb::embed {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// Gives each test its own directory, made by mkdtemp and removed with everything in it by the
// destructor; log_ collects messages for the whole test.
class TempRoot : public ::testing::Test {
protected:
    TempRoot() {
        // mkdtemp replaces the trailing XXXXXX in place, so it is handed the string's own writable
        // buffer.
        std::string tmpl = (fs::temp_directory_path() / "tb-embed-XXXXXX").string();
        root_ = ::mkdtemp(tmpl.data());
    }
    ~TempRoot() override { fs::remove_all(root_); }

    void write(const std::string& rel, const std::string& bytes) {
        // Parent folders are created first so nested names such as embed/extra/new.txt can be
        // written; the stream is a temporary, so the file is closed and complete before the next
        // statement reads it.
        fs::create_directories((root_ / rel).parent_path());
        std::ofstream(root_ / rel, std::ios::binary) << bytes;
    }

    test::ScopedLogCapture log_;
    fs::path root_;
};

// Whether `text` holds `part`; a failure names the part, not the whole (large) text.
::testing::AssertionResult holds(const std::string& text, const std::string& part) {
    if (text.find(part) != std::string::npos) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no \"" << part << "\" in " << text.size() << " bytes";
}

std::string asset(const std::string& name) {
    // A missing asset records a failure but gives an empty string so the calling test runs on.
    auto bytes = Asset(name);
    EXPECT_TRUE(bytes) << name;
    return bytes ? *bytes : std::string();
}

// Width and height from a PNG's header chunk.
std::pair<unsigned, unsigned> pngSize(const std::string& png) {
    // Reads four bytes as a big-endian number; the cast to unsigned char keeps bytes of 0x80 and
    // above from spreading sign bits, and at() throws on a file too short to hold them.
    auto be32 = [&](std::size_t at) {
        unsigned v = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            v = (v << 8U) | static_cast<unsigned char>(png.at(at + i));
        }
        return v;
    };
    // A PNG opens with an 8-byte signature whose bytes 1 to 3 spell PNG, then the IHDR chunk's
    // 4-byte length and 4-byte type, so width sits at offset 16 and height at 20.
    EXPECT_EQ(png.substr(1, 3), "PNG");
    return {be32(16), be32(20)};
}

TEST(AssetTest, HoldsTheTwentySixFilesByExactName) {
    const std::vector<std::string> want{
        "embed/LICENSE.txt",
        "embed/bootstrap.css",
        "embed/bootstrap.min.css",
        "embed/bootstrap.min.js",
        "embed/cardboard_flat.png",
        "embed/cardboard_flat_@2X.png",
        "embed/config.html",
        "embed/embed",
        "embed/glyphicons-halflings-regular.eot",
        "embed/glyphicons-halflings-regular.svg",
        "embed/glyphicons-halflings-regular.ttf",
        "embed/glyphicons-halflings-regular.woff",
        "embed/glyphicons-halflings-white.png",
        "embed/glyphicons-halflings.png",
        "embed/index.html",
        "embed/jquery.min.js",
        "embed/layout.html",
        "embed/login.html",
        "embed/logo1x.png",
        "embed/sample-label-dpl.txt",
        "embed/sample-label-epl2.txt",
        "embed/sample-label-zpl2.txt",
        "embed/script.js",
        "embed/style.css",
        "embed/test.html",
        "embed/test.txt",
    };
    EXPECT_EQ(AssetNames(), want);
    for (const auto& name : want) {
        EXPECT_FALSE(asset(name).empty()) << name;
    }
    EXPECT_EQ(asset("embed/test.txt"), "adsfadsf\n");
    EXPECT_THAT(asset("embed/embed"), HasSubstr("Files::GetFile"));
}

// Only backslashes are rewritten; letter case and a leading slash are not, and the error quotes
// the name exactly as it was asked for.
TEST(AssetTest, NamesAreExactButBackslashesCountAsSlashes) {
    EXPECT_EQ(asset("embed\\login.html"), asset("embed/login.html"));
    const auto wrongCase = Asset("embed/Login.html");
    ASSERT_FALSE(wrongCase);
    EXPECT_EQ(wrongCase.error().Message, "Asset embed/Login.html not found");
    EXPECT_EQ(Asset("/embed/login.html").error().Message, "Asset /embed/login.html not found");
}

TEST(AssetTest, LibrariesAreTheFixedVersionsWithFlatStaticReferences) {
    EXPECT_TRUE(holds(asset("embed/jquery.min.js"), "jQuery v3.7.1"));
    EXPECT_TRUE(holds(asset("embed/bootstrap.min.js"), "Bootstrap v3.4.1"));
    const std::string bs3 = asset("embed/bootstrap.min.css");
    EXPECT_TRUE(holds(bs3, "Bootstrap v3.4.1"));
    // Each font must be named by a flat /static/ path, not the relative ../fonts/ path that is
    // checked to be absent below.
    for (const char* font : {"eot", "svg", "ttf", "woff"}) {
        EXPECT_TRUE(holds(bs3, std::string("url(/static/glyphicons-halflings-regular.") + font));
    }
    EXPECT_FALSE(holds(bs3, "../fonts/"));
    EXPECT_FALSE(holds(bs3, ".woff2")) << "not among the built-in files";
    EXPECT_FALSE(holds(bs3, "sourceMappingURL"));
    const std::string bs2 = asset("embed/bootstrap.css");
    EXPECT_TRUE(holds(bs2, "Bootstrap v2.3.2"));
    EXPECT_TRUE(holds(bs2, "url(\"/static/glyphicons-halflings.png\")"));
    EXPECT_TRUE(holds(bs2, "url(\"/static/glyphicons-halflings-white.png\")"));
}

TEST(AssetTest, ImagesHaveTheirSizes) {
    EXPECT_EQ(pngSize(asset("embed/logo1x.png")), std::make_pair(358U, 53U));
    EXPECT_EQ(pngSize(asset("embed/cardboard_flat.png")), std::make_pair(256U, 256U));
    EXPECT_EQ(pngSize(asset("embed/cardboard_flat_@2X.png")), std::make_pair(512U, 512U));
    EXPECT_EQ(pngSize(asset("embed/glyphicons-halflings.png")), std::make_pair(469U, 159U));
    EXPECT_EQ(pngSize(asset("embed/glyphicons-halflings-white.png")), std::make_pair(469U, 159U));
}

// Each sample must be one line with no CR or LF, decode as base64 and carry the same label text;
// the three decoded labels are then checked for commands of their own printer language.
TEST(AssetTest, SampleLabelsAreOneLineOfBase64OfTheSameLabel) {
    for (const char* name : {"embed/sample-label-epl2.txt", "embed/sample-label-dpl.txt",
                             "embed/sample-label-zpl2.txt"}) {
        SCOPED_TRACE(name);
        const std::string text = asset(name);
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
        const auto label = DecodeBase64(text);
        ASSERT_TRUE(label);
        for (const char* part :
             {"**TEST LABEL - DO NOT SHIP**", "5.0 LB", "1 OF 1", "PORTLAND OR 97201",
              "1Z999AA10123456784", "REF:", "INV:", "PO:", "DEPT:"}) {
            EXPECT_THAT(*label, HasSubstr(part));
        }
    }
    const std::string epl = *DecodeBase64(asset("embed/sample-label-epl2.txt"));
    for (const char* cmd : {"\nN\n", "q812\n", "Q1218,24\n", "D15\n", "\nP1\n"}) {
        EXPECT_THAT(epl, HasSubstr(cmd));
    }
    const std::string dpl = *DecodeBase64(asset("embed/sample-label-dpl.txt"));
    // The DPL label starts with the STX control byte and ends with the exact tail shown, with CRLF
    // line ends.
    EXPECT_EQ(dpl.front(), '\x02');
    EXPECT_THAT(dpl, HasSubstr("\x02L\r\n"));
    EXPECT_THAT(dpl, ::testing::EndsWith("Q0001\r\nE\r\n"));
    const std::string zpl = *DecodeBase64(asset("embed/sample-label-zpl2.txt"));
    EXPECT_THAT(zpl, ::testing::StartsWith("^XA"));
    EXPECT_THAT(zpl, HasSubstr("^BCN"));  // Code 128
    EXPECT_THAT(zpl, HasSubstr("^B7N"));  // PDF417
    EXPECT_THAT(zpl, ::testing::EndsWith("^XZ\n"));
}

TEST(AssetTest, ScriptCarriesTheEpl2SampleAsItsTestLabel) {
    const std::string script = asset("embed/script.js");
    // The EPL2 sample must appear quoted inside script.js and the @SAMPLE_LABEL_EPL2@ marker must
    // be gone, so the script carries the same bytes as the sample file.
    EXPECT_TRUE(holds(script, "\"" + asset("embed/sample-label-epl2.txt") + "\""));
    EXPECT_FALSE(holds(script, "@SAMPLE_LABEL_EPL2@"));
}

TEST_F(TempRoot, WithoutAFolderOnDiskTheBuiltInFileComes) {
    // GetFile takes a path with a leading slash, which Asset refuses, and falls back to the
    // built-in file when nothing is on disk.
    EXPECT_EQ(Files(root_.string()).GetFile("/embed/layout.html"), asset("embed/layout.html"));
}

TEST_F(TempRoot, AFileOnDiskReplacesTheBuiltInOneUntilRemoved) {
    // The Files object exists before any file is written, so disk is consulted on each call rather
    // than once; an empty file still wins, removing it restores the built-in, and names with no
    // built-in are served from disk.
    const Files files(root_.string());
    write("embed/style.css", "body{}");
    EXPECT_EQ(files.GetFile("/embed/style.css"), "body{}");
    write("embed/index.html", "");
    EXPECT_EQ(files.GetFile("/embed/index.html"), "") << "an empty file counts";
    fs::remove(root_ / "embed/style.css");
    EXPECT_EQ(files.GetFile("/embed/style.css"), asset("embed/style.css"));
    write("embed/extra/new.txt", "mine");
    EXPECT_EQ(files.GetFile("/embed/extra/new.txt"), "mine");
}

TEST_F(TempRoot, AFolderInPlaceOfAFileIsPassedOver) {
    // A directory standing at the name is not read as a file; the built-in one is returned
    // instead.
    fs::create_directories(root_ / "embed/script.js");
    EXPECT_EQ(Files(root_.string()).GetFile("/embed/script.js"), asset("embed/script.js"));
}

TEST_F(TempRoot, NothingOutsideTheEmbedFolderIsRead) {
    // Every way out of embed gives an empty string: a .. step, a link to a file outside, a link to
    // the root reached through sub/up, naming the root file directly, and doubled slashes around
    // .. ; a relative link that lands inside is still served.
    const Files files(root_.string());
    write("config.json", "{\"password\": \"x\"}");
    write("embed/inside.txt", "ok");
    fs::create_symlink(root_ / "config.json", root_ / "embed/link.txt");
    fs::create_symlink("inside.txt", root_ / "embed/near.txt");
    fs::create_directories(root_ / "embed/sub");
    fs::create_symlink(root_, root_ / "embed/sub/up");
    for (const char* name :
         {"/embed/../config.json", "/embed/link.txt", "/embed/sub/up/config.json", "/config.json",
          "/embed//"
          "..//config.json"}) {
        EXPECT_EQ(files.GetFile(name), "") << name;
    }
    EXPECT_EQ(files.GetFile("/embed/near.txt"), "ok") << "a link that stays inside is fine";
    // 19 bytes: the name, then a NUL and an x; the name must not be cut at the NUL and served as
    // inside.txt.
    EXPECT_EQ(files.GetFile(std::string("/embed/inside.txt\0x", 19)), "");
}

TEST_F(TempRoot, AMissingNameIsLoggedAndEmpty) {
    // A name neither on disk nor built in gives an empty string and logs the line checked below.
    EXPECT_EQ(Files(root_.string()).GetFile("/embed/nothing.css"), "");
    EXPECT_THAT(log_->Messages(), Contains("didn't find file in embed"));
}

}  // namespace
}  // namespace tb::embed
