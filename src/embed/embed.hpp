#pragma once
// The operator interface's own files (templates, script, style sheets, libraries, fonts, images,
// sample labels), built into the program gzip-compressed. A file of the same name in the folder
// "embed" below the working directory takes the built-in one's place, read afresh every time.

#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tb::embed {

// The plain content of the built-in file `name` ("embed/layout.html"; backslashes count as
// slashes; letter case counts). Errors: "Asset NAME not found",
// "Asset NAME can't read by error: Read \"NAME\": ..." (a stream that does not inflate).
// Decompresses on every call; thread-safe.
[[nodiscard]] Result<std::string> Asset(std::string_view name);

// Every built-in name, sorted.
[[nodiscard]] std::vector<std::string> AssetNames();

// Where lookups read files from disk: `Root` is the working directory the names are relative to.
// Only files below Root/embed are ever read, and no symbolic link leads out of that folder.
class Files {
public:
    explicit Files(std::string root = ".") : root_(std::move(root)) {}

    // The bytes of `name` ("/embed/index.html"): its first "/" is dropped, then the file below
    // Root is read when it exists and is a regular file (even an empty one), else the built-in
    // asset. Neither: logs "didn't find file in embed" and gives empty bytes. Thread-safe.
    [[nodiscard]] std::string GetFile(std::string_view name) const;

private:
    std::string root_;
};

// Files in the process's working directory.
[[nodiscard]] std::string GetFile(std::string_view name);

}  // namespace tb::embed
