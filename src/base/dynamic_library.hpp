#pragma once
// Libraries loaded on first use (`dlopen`), so that commands which never need them do not pay
// for mapping and binding them at start-up. Each user keeps its own table of function pointers,
// filled once per process (a function-local static: the first caller on any thread loads it, the
// others wait) and kept loaded until the process exits.

#include <dlfcn.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace korvel::dynamic_library {

// Opens `soname` with every symbol bound now and kept local. Returns null and sets `failure` to
// the loader's reason when it cannot be opened.
inline void* open(const char* soname, std::string& failure) {
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    failure = reason != nullptr ? reason : std::string(soname) + ": cannot be loaded";
  }
  return handle;
}

// Sets `slot` to the function `name` of `handle`. Returns false and sets `failure` to the
// loader's reason when the library has no such symbol.
template <typename Function>
bool resolve(void* handle, const char* name, Function& slot, std::string& failure) {
  dlerror();
  void* address = dlsym(handle, name);
  if (address == nullptr) {
    const char* reason = dlerror();
    failure = reason != nullptr ? reason : std::string(name) + ": symbol is null";
    return false;
  }
  slot = reinterpret_cast<Function>(address);
  return true;
}

inline void close(void* handle) { dlclose(handle); }

// A library's table of functions once loaded, or why it could not be: `failure` is empty on
// success, and the table is all null otherwise.
template <typename Api>
struct Loaded {
  Api api{};
  std::string failure;
};

// Opens `soname` and fills the table with `fill(handle, api, failure)`, which resolves every
// symbol (`resolve(...) && ...`) and returns false at the first one missing. On failure the
// library is closed again and the table left empty. On success the library is never closed.
template <typename Api, typename Fill>
Loaded<Api> load(const char* soname, Fill&& fill) {
  Loaded<Api> loaded;
  void* handle = open(soname, loaded.failure);
  if (handle == nullptr) return loaded;
  if (!std::forward<Fill>(fill)(handle, loaded.api, loaded.failure)) {
    close(handle);
    loaded.api = Api{};
  }
  return loaded;
}

// The table of `loaded`, or a ContextError "<label> is unavailable: <reason>" (the reason names
// the library file or the missing symbol).
template <typename Api>
const Api& checked(const Loaded<Api>& loaded, std::string_view label) {
  if (!loaded.failure.empty()) {
    throw ContextError(std::string(label) + " is unavailable: " + loaded.failure);
  }
  return loaded.api;
}

}  // namespace korvel::dynamic_library
