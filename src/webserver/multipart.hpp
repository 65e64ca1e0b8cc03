#pragma once
// A small, strict, streaming reader of multipart/form-data bodies. Plain values are kept in
// memory; uploaded files are kept in memory up to a budget and spilled to one unlinked temporary
// file beyond it, so nothing is left on disk whatever happens to the process. Every size, count
// and line is bounded; malformed input gives an error, never a crash.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace tb::webserver {

using FormValues = std::map<std::string, std::vector<std::string>, std::less<>>;

struct MultipartLimits {
    std::size_t MaxFileMemory = std::size_t{32} << 20;   // file bytes held in memory, all files
    std::size_t MaxValueMemory = std::size_t{10} << 20;  // plain values and part metadata
    std::size_t MaxParts = 1000;
    std::size_t MaxPartHeaderBytes = 16 << 10;  // one part's header block
    std::size_t MaxPartHeaders = 64;            // header lines of one part
    std::size_t MaxLine = 4096;                 // a line outside part bodies (preamble, boundary)
    std::filesystem::path TempDir;              // empty: the system's temporary folder
};

class SpillFile;

// One uploaded file. Copies share the spill file, which closes with the last of them.
class FileUpload {
public:
    std::string Filename;  // base name of the "filename" parameter (never empty)
    std::vector<std::pair<std::string, std::string>> Headers;  // the part's headers, in order
    std::uint64_t Size = 0;

    // The whole content. Error: the read failure's text (only for spilled files).
    [[nodiscard]] Result<std::string> ReadAll() const;
    [[nodiscard]] bool InMemory() const { return spill_ == nullptr; }

private:
    friend class MultipartParser;
    std::string content_;                     // when held in memory
    std::shared_ptr<const SpillFile> spill_;  // when spilled: Size bytes at offset_
    std::uint64_t offset_ = 0;
};

using FormFiles = std::map<std::string, std::vector<FileUpload>, std::less<>>;

struct MultipartForm {
    FormValues Values;  // parts without a file name, by name, in body order
    FormFiles Files;    // parts with a file name, by name, in body order
};

// The "boundary" parameter of a multipart/form-data "Content-Type". Errors: the media-type
// parser's texts, "request Content-Type isn't multipart/form-data",
// "no multipart boundary param in Content-Type", "multipart: boundary is empty",
// "multipart: boundary too long".
[[nodiscard]] Result<std::string> MultipartBoundary(std::string_view contentType);

// Feed the body in chunks of any size, then Finish. After an error every call returns it again.
// Parts whose Content-Disposition is not form-data with a name are read and dropped. A part with
// a non-empty "filename" is a file; any other part is a plain value. Not thread-safe.
class MultipartParser {
public:
    MultipartParser(std::string boundary, MultipartLimits limits = {});
    ~MultipartParser();
    MultipartParser(MultipartParser&&) noexcept;
    MultipartParser& operator=(MultipartParser&&) noexcept;
    MultipartParser(const MultipartParser&) = delete;
    MultipartParser& operator=(const MultipartParser&) = delete;

    // Errors: "multipart: message too large", "multipart: too many parts",
    // "multipart: malformed MIME header line", "multipart: MIME header too large",
    // "multipart: line too long", "multipart: unexpected line", the temporary file's failure.
    [[nodiscard]] Status Feed(std::string_view chunk);

    // The end of the body. Error "multipart: unexpected EOF" when it ends before the final
    // boundary, or the first error seen while feeding.
    [[nodiscard]] Result<MultipartForm> Finish();

private:
    struct State;
    std::unique_ptr<State> s_;
};

// One-shot convenience over MultipartParser.
[[nodiscard]] Result<MultipartForm> ParseMultipart(std::string_view boundary, std::string_view body,
                                                   MultipartLimits limits = {});

}  // namespace tb::webserver
