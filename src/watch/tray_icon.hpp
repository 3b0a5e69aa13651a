#pragma once
// The tray icon's picture: the PNG built into the executable and its decoding into RGBA pixels.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace korvel::tray_icon {

// Pixels row by row from the top, four bytes each (red, green, blue, alpha), no padding.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4 bytes
};

// The largest width or height decoded; a bigger picture is refused before any pixel is read.
inline constexpr std::uint32_t kMaxSide = 4096;

// The bytes of assets/tray_icon.png as built into the executable (a 500 x 500 RGBA PNG).
std::span<const unsigned char> embedded_png();

// Decodes any PNG (palette, grey, 16-bit and interlaced ones included) into 8-bit RGBA, with
// libpng loaded on the first call ("libpng is unavailable: {}" when it cannot be).
// Throws ContextError with the decoder's message for data that is not a whole, valid PNG, and
// for a picture wider or higher than kMaxSide.
RgbaImage decode_rgba(std::span<const unsigned char> png);

}  // namespace korvel::tray_icon
