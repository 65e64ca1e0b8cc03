#pragma once
// Tells documents, label images and printer language apart by content alone.

#include <string_view>

namespace tb::util {

// The content type of `contents` by the unknown-type sniffing rules (first 512 bytes), e.g.
// "application/pdf", "text/plain; charset=utf-8", "application/octet-stream".
[[nodiscard]] std::string_view SniffContentType(std::string_view contents);

// PDF or PostScript: a document for the print system to convert.
[[nodiscard]] bool IsPDFFile(std::string_view contents);

// A label image of a format the image decoder reads: PNG, JPEG, GIF, BMP with a plausible
// header, TIFF.
[[nodiscard]] bool IsImageFile(std::string_view contents);

// Data of a known format that is neither a document, a label image nor printer language:
// audio, video, fonts, archives, WebAssembly, other images. Printing it raw would print garbage.
[[nodiscard]] bool IsForeignData(std::string_view contents);

}  // namespace tb::util
