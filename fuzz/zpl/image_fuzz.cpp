// Any bytes through the label endpoint's image path: decode, inspect, fit, encode.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zpl/decode.hpp"
#include "zpl/image.hpp"
#include "zpl/zpl.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tb::zpl;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // A smaller budget than the server's keeps each run fast; the checks are the same.
    auto bitmap = DecodeImage(bytes, 1U << 22);
    if (!bitmap) {
        return 0;
    }
    ImageLabel label{{}, std::move(*bitmap), 812, 1218};
    if (LooksLikeUPSImageLabel(*label.Image)) {
        Bitmap cut = TrimWhitespace(*label.Image);
        if (FourXsixRatio(cut.Width(), cut.Height())) {
            label.Image = std::move(cut);
        }
    }
    label.FitImage();
    label.CenterImage();
    (void)label.ZPL();
    return 0;
}
