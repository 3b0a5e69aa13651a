#include "watch/tray_icon.hpp"

#include <png.h>

#include <string>

#include "base/dynamic_library.hpp"
#include "base/error.hpp"

namespace korvel {

namespace assets {
// Defined by the source the build generates from assets/tray_icon.png.
extern const unsigned char tray_icon_png[];
extern const std::size_t tray_icon_png_size;
}  // namespace assets

namespace tray_icon {

namespace {

// libpng is loaded on the first decoding, not at process start: only the tray needs it.
//
// Every function the table holds, each by its C name.
#define KORVEL_PNG_FUNCTIONS(X) \
  X(png_image_begin_read_from_memory) X(png_image_finish_read) X(png_image_free)

struct Api {
  static constexpr const char* kLabel = "libpng";
  // The ABI the header describes, e.g. "libpng16.so.16".
  static constexpr const char* kLibraryName = "libpng" KORVEL_LIBRARY_TEXT(
      PNG_LIBPNG_VER_DLLNUM) ".so." KORVEL_LIBRARY_TEXT(PNG_LIBPNG_VER_SONUM);
  KORVEL_LIBRARY_FUNCTIONS(KORVEL_PNG_FUNCTIONS)
};

// The process-wide table; throws ContextError "libpng is unavailable: <reason>" when it cannot
// be loaded.
const Api& api() { return dynamic_library::shared<Api>(); }

// Frees the decoder's state however decoding ends.
class ImageReader {
 public:
  explicit ImageReader(const Api& png) : png_(png) { image_.version = PNG_IMAGE_VERSION; }
  ~ImageReader() { png_.png_image_free(&image_); }
  ImageReader(const ImageReader&) = delete;
  ImageReader& operator=(const ImageReader&) = delete;

  png_image& image() { return image_; }

  [[noreturn]] void fail() const {
    throw ContextError(image_.message[0] != '\0' ? std::string(image_.message)
                                                 : std::string("invalid PNG data"));
  }

 private:
  const Api& png_;
  png_image image_{};
};

}  // namespace

std::span<const unsigned char> embedded_png() {
  return {assets::tray_icon_png, assets::tray_icon_png_size};
}

RgbaImage decode_rgba(std::span<const unsigned char> png) {
  if (png.empty()) throw ContextError("empty PNG data");
  const Api& library = api();
  ImageReader reader(library);
  png_image& image = reader.image();
  if (library.png_image_begin_read_from_memory(&image, png.data(), png.size()) == 0) reader.fail();
  if (image.width == 0 || image.height == 0 || image.width > kMaxSide || image.height > kMaxSide) {
    throw ContextError("PNG of " + std::to_string(image.width) + " x " +
                       std::to_string(image.height) + " pixels is not a usable icon size");
  }
  image.format = PNG_FORMAT_RGBA;
  RgbaImage decoded;
  decoded.width = image.width;
  decoded.height = image.height;
  decoded.pixels.resize(PNG_IMAGE_SIZE(image));
  if (library.png_image_finish_read(&image, nullptr, decoded.pixels.data(), 0, nullptr) == 0) {
    reader.fail();
  }
  return decoded;
}

}  // namespace tray_icon
}  // namespace korvel
