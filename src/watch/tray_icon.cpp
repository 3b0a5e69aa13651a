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

#define KORVEL_PNG_TEXT_(x) #x
#define KORVEL_PNG_TEXT(x) KORVEL_PNG_TEXT_(x)

// libpng is loaded on the first decoding, not at process start: only the tray needs it. Only the
// declarations of png.h are used; nothing here refers to a libpng symbol at link time.
constexpr const char* kLibraryName =
    "libpng" KORVEL_PNG_TEXT(PNG_LIBPNG_VER_DLLNUM) ".so." KORVEL_PNG_TEXT(PNG_LIBPNG_VER_SONUM);

// Every function the table holds, each by its C name.
#define KORVEL_PNG_FUNCTIONS(X)                                                  \
  X(png_image_begin_read_from_memory) X(png_image_finish_read) X(png_image_free)

struct Api {
#define KORVEL_PNG_SLOT(name) decltype(&::name) name = nullptr;
  KORVEL_PNG_FUNCTIONS(KORVEL_PNG_SLOT)
#undef KORVEL_PNG_SLOT
};

// The process-wide table; throws ContextError "libpng is unavailable: {}" when it cannot load.
const Api& api() {
  static const dynamic_library::Loaded<Api> loaded = dynamic_library::load<Api>(
      kLibraryName, [](void* handle, Api& table, std::string& failure) {
        using dynamic_library::resolve;
#define KORVEL_PNG_RESOLVE(name) resolve(handle, #name, table.name, failure) &&
        return KORVEL_PNG_FUNCTIONS(KORVEL_PNG_RESOLVE) true;
#undef KORVEL_PNG_RESOLVE
      });
  return dynamic_library::checked(loaded, "libpng");
}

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
  if (library.png_image_finish_read(&image, nullptr, decoded.pixels.data(), 0, nullptr) == 0) {
    reader.fail();
  }
  return decoded;
}

}  // namespace tray_icon
}  // namespace korvel
