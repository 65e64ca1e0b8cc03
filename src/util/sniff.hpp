#pragma once
// Tells documents, label images and printer language apart by content alone.

#include <string_view>

namespace tb::util {

// The content type of `contents` by the unknown-type sniffing rules (first 512 bytes), e.g.
// "application/pdf", "text/plain; charset=utf-8", "application/octet-stream".
[[nodiscard]] std::string_view SniffContentType(std::string_view contents);

// PDF or PostScript: a document for the print system to convert.
[[nodiscard]] bool IsPDFFile(std::string_view contents);

// Anything to be treated as a label image (not plain text, HTML or unknown binary), and TIFF.
[[nodiscard]] bool IsImageFile(std::string_view contents);

}  // namespace tb::util
