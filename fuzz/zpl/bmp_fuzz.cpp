// Our own BMP reader, fed directly so that every input reaches its header checks.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zpl/decode_private.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto bitmap = tb::zpl::decodeBMP(bytes, 1U << 22);
    if (bitmap && !bitmap->Empty()) {
        // Padding bits past the width must stay clear.
        const auto row = bitmap->Row(bitmap->Height() - 1);
        const int rem = bitmap->Width() % 8;
        if (rem != 0 && (row[row.size() - 1] & (0xFFU >> rem)) != 0) {
            __builtin_trap();
        }
    }
    return 0;
}
