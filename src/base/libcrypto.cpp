#include "base/libcrypto.hpp"

#include "base/log.hpp"

namespace korvel::libcrypto {

namespace detail {

dynamic_library::Loaded<Api> load(const char* soname) {
  return dynamic_library::load<Api>(soname, [](void* handle, Api& api, std::string& failure) {
#define KORVEL_LIBCRYPTO_RESOLVE(name) dynamic_library::resolve(handle, #name, api.name, failure) &&
    return KORVEL_LIBCRYPTO_FUNCTIONS(KORVEL_LIBCRYPTO_RESOLVE) true;
#undef KORVEL_LIBCRYPTO_RESOLVE
  });
}

}  // namespace detail

const Api& api() {
  static const dynamic_library::Loaded<Api> loaded = [] {
    dynamic_library::Loaded<Api> result = detail::load(kLibraryName);
    if (!result.failure.empty()) {
      log::debug("crypto", "libcrypto is unavailable, hashing and random identifiers fail: " +
                               result.failure);
    }
    return result;
  }();
  return dynamic_library::checked(loaded, "libcrypto");
}

}  // namespace korvel::libcrypto
