#include "base/libicu.hpp"

#include "base/log.hpp"

namespace korvel::libicu {

namespace detail {

dynamic_library::Loaded<Api> load(const char* soname) {
  return dynamic_library::load<Api>(soname, [](void* handle, Api& api, std::string& failure) {
    // KORVEL_ICU_TEXT expands the name first: the symbol looked up is the versioned one.
#define KORVEL_ICU_RESOLVE(name) \
  dynamic_library::resolve(handle, KORVEL_ICU_TEXT(name), api.name, failure) &&
    return KORVEL_ICU_FUNCTIONS(KORVEL_ICU_RESOLVE) true;
#undef KORVEL_ICU_RESOLVE
  });
}

}  // namespace detail

const Api& api() {
  static const dynamic_library::Loaded<Api> loaded = [] {
    dynamic_library::Loaded<Api> result = detail::load(kLibraryName);
    if (!result.failure.empty()) {
      log::debug("text",
                 "ICU is unavailable (lower-casing non-ASCII text fails, display widths count "
                 "code points): " + result.failure);
    }
    return result;
  }();
  return dynamic_library::checked(loaded, "ICU");
}

}  // namespace korvel::libicu
