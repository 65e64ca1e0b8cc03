/*
 * Checks content sniffing against a table of payloads. Each case gives the type SniffContentType
 * must name and whether IsPDFFile, IsImageFile and IsForeignData must hold. The flags default to
 * false, so most cases give only a name, the bytes and the type. The last group shows that only
 * the first 512 bytes are examined.
 */
#include "util/sniff.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace tb::util {
namespace {

using namespace std::string_literals;

// One payload with its expected results. Name also serves as the gtest case name.
struct SniffCase {
    std::string Name;
    std::string Payload;
    std::string Type;
    bool Pdf = false;
    bool Image = false;
    bool Foreign = false;  // refused: neither document, label image nor printer language
};

void PrintTo(const SniffCase& c, std::ostream* os) { *os << c.Name; }

class SniffContentTypeTest : public testing::TestWithParam<SniffCase> {};

// All four classifiers run on each payload, so one case also shows where they disagree.
// BmpLettersInText is named image/bmp but is neither an image nor foreign. BmpTwoPlanes is named
// image/bmp yet is foreign and not an image.
TEST_P(SniffContentTypeTest, ClassifiesPayload) {
    const SniffCase& c = GetParam();
    // Control bytes decide text versus binary. NotBinaryBytes lists bytes that leave a payload
    // text, while each ByteNN case and the first byte of DplLabelWithStx make it
    // application/octet-stream.
    EXPECT_EQ(SniffContentType(c.Payload), c.Type);
    // IsPDFFile holds for both PDF and PostScript, and only when the signature starts at byte 0.
    EXPECT_EQ(IsPDFFile(c.Payload), c.Pdf);
    // IsImageFile holds for PNG, JPEG, GIF, plausible BMP headers and TIFF, which SniffContentType
    // itself leaves as binary. WebP and icons get an image type but count as foreign instead.
    EXPECT_EQ(IsImageFile(c.Payload), c.Image);
    // Foreign marks audio, video, fonts, archives, WebAssembly and the image types not accepted
    // above. No printer language, text or markup case here is foreign.
    EXPECT_EQ(IsForeignData(c.Payload), c.Foreign);
}

// Text results carry a charset, so cases compare whole strings. Markup and XML openers may follow
// skipped white space, but document and image signatures must start at byte 0. A UTF-8 byte-order
// mark still gives plain text.
const std::string kText = "text/plain; charset=utf-8";
const std::string kHtml = "text/html; charset=utf-8";
// EmbeddedOpenType places LP at offset 34, after 12 leading bytes and 22 zeros; the text label
// with LP at the same offset stays text. FtypBoxLongerThanData declares a box longer than its 16
// bytes and falls back to binary. An MP4 brand may match as the major brand or from the compatible
// list.
const std::string kBinary = "application/octet-stream";

// The two-byte prefixes of an EBML header up to its DocType element, then the type's name.
std::string ebml(const std::string& docType) {
    // Only the DocType string varies, so the WebM and Matroska cases differ in nothing else. Only
    // webm is recognised; matroska stays binary.
    return "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\xF7\x81\x01\x42\xF2\x81\x04\x42\xF3\x81\x08"
           "\x42\x82\x84"s +
           docType + "\x42\x87\x81\x02"s;
}

// In BinaryAfterWindow the NUL sits at index 512, one past the window, so the payload stays text;
// in BinaryAtWindowEnd it sits at 511 and counts. HtmlFillsWindow has 506 spaces and the six bytes
// of <html>, putting > at index 511; one more space moves > to 512, and the opener no longer
// counts. An opener also needs a terminating byte, so <html at the end of data, <Bold and <!--note
// stay text.
INSTANTIATE_TEST_SUITE_P(
    Cases, SniffContentTypeTest,
    testing::Values(
        // Printer language and plain text go raw.
        SniffCase{"Empty", "", kText},
        SniffCase{"ZplLabel", "^XA\n^FO50,50^ADN,36,20^FDShip to^FS\n^XZ\n", kText},
        SniffCase{"EplLabel", "\nN\nA50,0,0,1,1,1,N,\"Box 1\"\nP1\n", kText},
        SniffCase{"DplLabelWithStx", "\x02L\nD11\n1911A1000500010Box\nE\n", kBinary},
        SniffCase{"NotBinaryBytes", "A\x1B\x0C\x7F\x80\xFF\xC3\xA9\x09\x0A\x0D\x20"s, kText},
        SniffCase{"Nul", "A\x00"s, kBinary}, SniffCase{"Byte08", "A\x08", kBinary},
        SniffCase{"Byte0B", "A\x0B", kBinary}, SniffCase{"Byte0E", "A\x0E", kBinary},
        SniffCase{"Byte1A", "A\x1A", kBinary}, SniffCase{"Byte1C", "A\x1C", kBinary},
        SniffCase{"Byte1F", "A\x1F", kBinary},

        // Documents: the signature must start at the first byte.
        SniffCase{"Pdf", "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n1 0 obj\n", "application/pdf", true, false},
        SniffCase{"PdfAfterSpaces", "   %PDF-1.7\n", kText},
        SniffCase{"PostScript", "%!PS-Adobe-3.0\n%%Pages: 1\n", "application/postscript", true,
                  false},
        SniffCase{"PostScriptWithoutAdobe", "%!PS\n", kText},

        // Markup: white space skipped, tag-terminating byte, letters in any case.
        SniffCase{"HtmlLowerCase", "<html><body>x</body></html>", kHtml},
        SniffCase{"HtmlAfterWhitespace", "\t\n\x0C\r <P>para", kHtml},
        SniffCase{"Doctype", "<!doctype HtMl>", kHtml},
        SniffCase{"Comment", "<!-- note -->", kHtml},
        SniffCase{"CommentWithoutTerminator", "<!--note-->", kText},
        SniffCase{"BoldTag", "<b>x</b>", kHtml}, SniffCase{"BreakTag", "<br>", kHtml},
        SniffCase{"BFollowedByLetter", "<Bold label>", kText},
        SniffCase{"OpenerAtEndOfData", "<html", kText},
        SniffCase{"VerticalTabIsNotWhitespace", "\x0B<html>", kBinary},
        SniffCase{"Xml", "<?xml version=\"1.0\"?><label/>", "text/xml; charset=utf-8", false,
                  false},
        SniffCase{"XmlAfterWhitespace", "\n  <?xml ", "text/xml; charset=utf-8", false, false},
        SniffCase{"XmlIsCaseSensitive", "<?XML ", kText},

        // Byte-order marks.
        SniffCase{"Utf16BigEndian", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
        SniffCase{"Utf16LittleEndian", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
        SniffCase{"Utf8", "\xEF\xBB\xBF^XA^XZ", kText},

        // Images, and TIFF which only the image test knows.
        SniffCase{"Png", "\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR"s, "image/png", false, true},
        SniffCase{"Jpeg", "\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg", false, true},
        SniffCase{"Gif87a", "GIF87a\x01\x00"s, "image/gif", false, true},
        SniffCase{"Gif89a", "GIF89a", "image/gif", false, true},
        SniffCase{"BmpLettersInText", "BM is not a label, nor a plausible bitmap header",
                  "image/bmp"},
        SniffCase{"WebP", "RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp", false, false, true},
        SniffCase{"Icon", "\x00\x00\x01\x00\x01\x00"s, "image/vnd.microsoft.icon", false, false,
                  true},
        SniffCase{"Cursor", "\x00\x00\x02\x00\x01\x00"s, "image/vnd.microsoft.icon", false, false,
                  true},
        SniffCase{"TiffLittleEndian", "II*\x00\x08\x00\x00\x00"s, kBinary, false, true},
        SniffCase{"TiffBigEndian", "MM\x00*\x00\x00\x00\x08"s, kBinary, false, true},
        SniffCase{"Bmp",
                  "BM\x3E\x00\x00\x00\x00\x00\x00\x00\x3E\x00\x00\x00\x28\x00\x00\x00"
                  "\x01\x00\x00\x00\x01\x00\x00\x00\x01\x00\x01\x00"s,
                  "image/bmp", false, true},
        SniffCase{"BmpCoreHeader",
                  "BM\x20\x00\x00\x00\x00\x00\x00\x00\x1A\x00\x00\x00\x0C\x00\x00\x00"
                  "\x01\x00\x01\x00\x01\x00\x01\x00\x00\x00"s,
                  "image/bmp", false, true},
        SniffCase{"BmpTwoPlanes",
                  "BM\x3E\x00\x00\x00\x00\x00\x00\x00\x3E\x00\x00\x00\x28\x00\x00\x00"
                  "\x01\x00\x00\x00\x01\x00\x00\x00\x02\x00\x01\x00"s,
                  "image/bmp", false, false, true},
        SniffCase{"PngAfterSpace", " \x89PNG\r\n\x1A\n"s, kBinary},

        // Audio, video, fonts, archives, WebAssembly.
        SniffCase{"Aiff",
                  "FORM\x00\x00\x10\x00"
                  "AIFFCOMM"s,
                  "audio/aiff", false, false, true},
        SniffCase{"Mp3WithId3", "ID3\x03\x00"s, "audio/mpeg", false, false, true},
        SniffCase{"Ogg", "OggS\x00\x02"s, "application/ogg", false, false, true},
        SniffCase{"Midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi", false, false, true},
        SniffCase{"Avi",
                  "RIFF\x00\x01\x00\x00"
                  "AVI LIST"s,
                  "video/avi", false, false, true},
        SniffCase{"Wave", "RIFF\x00\x01\x00\x00WAVEfmt "s, "audio/wave", false, false, true},
        SniffCase{"Mp4MajorBrand",
                  "\x00\x00\x00\x10"
                  "ftypmp42\x00\x00\x00\x00"s,
                  "video/mp4", false, false, true},
        SniffCase{"Mp4CompatibleBrand",
                  "\x00\x00\x00\x18"
                  "ftypisom\x00\x00\x02\x00iso2mp41"s,
                  "video/mp4", false, false, true},
        SniffCase{"FtypBoxLongerThanData",
                  "\x00\x00\x00\x40"
                  "ftypmp42\x00\x00\x00\x00"s,
                  kBinary},
        SniffCase{"WebM", ebml("webm"), "video/webm", false, false, true},
        SniffCase{"Matroska", ebml("matroska"), kBinary},
        SniffCase{"EmbeddedOpenType",
                  "\x10\x00\x00\x00\x08\x00\x00\x00\x01\x00\x02\x00"s + std::string(22, '\x00') +
                      "LP\x01\x00"s,
                  "application/vnd.ms-fontobject", false, false, true},
        // A text label with "LP" at offset 34 is still printer language, printed raw.
        SniffCase{"TextLabelWithLPAtOffset34", "^XA^FO50,50^A0N,30^FDSHIP TO^FS^FDLP 12345^FS^XZ",
                  "text/plain; charset=utf-8", false, false},
        SniffCase{"TrueType", "\x00\x01\x00\x00\x00\x0A"s, "font/ttf", false, false, true},
        SniffCase{"OpenType", "OTTO\x00\x0A"s, "font/otf", false, false, true},
        SniffCase{"FontCollection", "ttcf\x00\x01"s, "font/collection", false, false, true},
        SniffCase{"Woff", "wOFF\x00\x01"s, "font/woff", false, false, true},
        SniffCase{"Woff2", "wOF2\x00\x01"s, "font/woff2", false, false, true},
        SniffCase{"Gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip", false, false, true},
        SniffCase{"Zip", "PK\x03\x04\x14\x00"s, "application/zip", false, false, true},
        SniffCase{"Rar", "Rar \x1A\x07\x00\xCF"s, "application/x-rar-compressed", false, false,
                  true},
        SniffCase{"WebAssembly",
                  "\x00"
                  "asm\x01\x00\x00\x00"s,
                  "application/wasm", false, false, true},

        // Only the first 512 bytes count.
        SniffCase{"BinaryAfterWindow", std::string(512, 'A') + "\x00\x02"s, kText},
        SniffCase{"BinaryAtWindowEnd", std::string(511, 'A') + "\x00"s, kBinary},
        SniffCase{"HtmlFillsWindow", std::string(506, ' ') + "<html>", kHtml},
        SniffCase{"HtmlTerminatorBeyondWindow", std::string(507, ' ') + "<html>", kText},
        SniffCase{"PdfWithLongBody", "%PDF-1.4\n" + std::string(4096, '\x00'), "application/pdf",
                  true, false}),
    [](const testing::TestParamInfo<SniffCase>& p) { return p.param.Name; });

}  // namespace
}  // namespace tb::util
