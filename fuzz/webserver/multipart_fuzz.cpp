// The multipart reader never crashes, and the way a body is cut into chunks never changes what
// it reads. The first input byte picks the chunk size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "webserver/multipart.hpp"

namespace {

tb::webserver::MultipartLimits smallLimits() {
    tb::webserver::MultipartLimits l;
    // MaxFileMemory 64 makes most file parts spill, so the comparison also exercises file contents
    // read back from the spilled form.
    l.MaxFileMemory = 64;  // spill often
    l.MaxValueMemory = 1 << 16;
    l.MaxParts = 50;
    l.MaxPartHeaderBytes = 512;
    l.MaxPartHeaders = 8;
    l.MaxLine = 256;
    return l;
}

// Compares field names, part counts, filenames and contents. A part whose ReadAll fails, or whose
// Size differs from its read length, counts as a mismatch.
bool sameFiles(const tb::webserver::FormFiles& a, const tb::webserver::FormFiles& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
        if (ia->first != ib->first || ia->second.size() != ib->second.size()) {
            return false;
        }
        for (std::size_t i = 0; i < ia->second.size(); ++i) {
            auto ca = ia->second[i].ReadAll();
            auto cb = ib->second[i].ReadAll();
            if (!ca || !cb || *ca != *cb || ia->second[i].Filename != ib->second[i].Filename ||
                ia->second[i].Size != ca->size()) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // The chunk size is 1 to 17 bytes. For example, a first byte of 20 gives 1 + 20 % 17 = 4.
    const std::size_t chunk = 1 + data[0] % 17;
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

    // The same body under the same boundary and limits, parsed whole, for comparison with the
    // chunked parse.
    auto once = tb::webserver::ParseMultipart("xB", body, smallLimits());

    tb::webserver::MultipartParser parser("xB", smallLimits());
    bool fedOk = true;
    // Feeding stops after the first failed chunk, but Finish is still called, and only its result
    // is compared.
    for (std::size_t at = 0; at < body.size() && fedOk; at += chunk) {
        fedOk = parser.Feed(body.substr(at, chunk)).has_value();
    }
    auto streamed = parser.Finish();
    if (once.has_value() != streamed.has_value()) {
        std::abort();
    }
    // Values compare directly; files go through sameFiles because their contents must be read
    // back.
    if (once && (once->Values != streamed->Values || !sameFiles(once->Files, streamed->Files))) {
        std::abort();
    }
    return 0;
}
