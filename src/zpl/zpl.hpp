#pragma once
// Label rendering into ZPL II: a label image becomes one compressed ^GFA graphic field on a
// label of a given size. Everything here is a pure function of its inputs; an ImageLabel
// belongs to the one request that builds it.

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "zpl/bitmap.hpp"

namespace tb::zpl {

// The compressed ASCII data of a ^GFA field for img, top row first: hexadecimal row bytes with
// the repeat-count letters G-Y and g-z, "," (rest of the row 0), "!" (rest of the row F) and
// ":" (same as the row above). An image without columns or rows gives "".
[[nodiscard]] std::string EncodeImage(const Bitmap& img);

struct Position {
    int X = 0;  // dots from the left edge; may be negative
    int Y = 0;  // dots from the top edge; may be negative

    bool operator==(const Position&) const = default;
};

struct ImageLabel {
    Position StartingPosition;    // field origin of the graphic
    std::optional<Bitmap> Image;  // nothing when the uploaded bytes did not decode
    int Width = 0;                // label width in dots
    int Height = 0;               // label height in dots

    // When the image is not strictly smaller than the label on both sides: a landscape image is
    // turned a quarter turn clockwise, and if it still does not fit it is resampled to the
    // largest size inside Width × Height that keeps its aspect ratio (never larger than it
    // was). A label with a side of 0 dots or less leaves the size as it is.
    void FitImage();
    // Centres the image: X = Width/2 - w/2, Y = Height/2 - h/2, divisions truncated.
    void CenterImage();
    // The five-line label text "^XA", "^FOx,y", "^GFA,n,n,bytesPerRow,data", "^FS", "^XZ",
    // each ended by a line feed. Requires an image.
    [[nodiscard]] std::string ZPL() const;
};

// Decodes b into the label's image. Sizes of 0 inches give a 4 × 6 inch label (both sides),
// dpi 0 gives 200; Width and Height are inches × dpi truncated toward zero (clamped to the int
// range, a NaN counting as 0). On undecodable bytes logs "Unable to decode uploaded image" and
// returns a label without an image, with size 0 × 0 at (0, 0).
[[nodiscard]] ImageLabel NewImageLabel(std::string_view b, double widthInch, double heightInch,
                                       int dpi);

struct ImageLabelOptions {
    double WidthInch = 0;  // 0 with HeightInch 0 (or either 0): a 4 × 6 inch label
    double HeightInch = 0;
    int Dpi = 0;  // 0: 200 dots per inch
    // Where to put the image's top-left corner; nothing centres it.
    std::optional<Position> StartingPoint;
};

// The whole conversion of an uploaded label image, as the label endpoint and the command-line
// tool run it: NewImageLabel; if the image looks like a UPS label image, its whitespace trimmed
// away when the trimmed sides keep the 4 : 6 ratio; FitImage; the starting point or
// CenterImage; ZPL. On undecodable bytes the log gets "Unable to decode uploaded image" and then
// the decoder's reason, which the error holds too. At most kMaxConversions (fewer on a machine
// with fewer cores) run at once in the process; further calls wait their turn.
inline constexpr int kMaxConversions = 4;
[[nodiscard]] Result<std::string> RenderImageLabel(std::string_view bytes,
                                                   const ImageLabelOptions& options);

}  // namespace tb::zpl
