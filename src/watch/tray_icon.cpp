#include "watch/tray_icon.hpp"

#include <png.h>

#include <string>

#include "base/error.hpp"

namespace korvel {

namespace assets {
// Defined by the source the build generates from assets/tray_icon.png.
extern const unsigned char tray_icon_png[];
extern const std::size_t tray_icon_png_size;
}  // namespace assets

namespace tray_icon {

namespace {

// Frees the decoder's state however decoding ends.
class ImageReader {
 public:
  ImageReader() {
    image_.version = PNG_IMAGE_VERSION;
  }
  ~ImageReader() { png_image_free(&image_); }
  ImageReader(const ImageReader&) = delete;
  ImageReader& operator=(const ImageReader&) = delete;

  png_image& image() { return image_; }

  [[noreturn]] void fail() const {
    throw ContextError(image_.message[0] != '\0' ? std::string(image_.message)
                                                 : std::string("invalid PNG data"));
  }

 private:
  png_image image_{};
};

}  // namespace

std::span<const unsigned char> embedded_png() {
  return {assets::tray_icon_png, assets::tray_icon_png_size};
}

RgbaImage decode_rgba(std::span<const unsigned char> png) {
  if (png.empty()) throw ContextError("empty PNG data");
  ImageReader reader;
  png_image& image = reader.image();
  if (png_image_begin_read_from_memory(&image, png.data(), png.size()) == 0) reader.fail();
  if (image.width == 0 || image.height == 0 || image.width > kMaxSide ||
      image.height > kMaxSide) {
    throw ContextError("PNG of " + std::to_string(image.width) + " x " +
                       std::to_string(image.height) + " pixels is not a usable icon size");
  }
  image.format = PNG_FORMAT_RGBA;
  RgbaImage decoded;
  decoded.width = image.width;
  decoded.height = image.height;
  decoded.pixels.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, decoded.pixels.data(), 0, nullptr) == 0) {
    reader.fail();
  }
  return decoded;
}

}  // namespace tray_icon
}  // namespace korvel
