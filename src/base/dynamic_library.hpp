#pragma once
// Libraries loaded on first use (`dlopen`), so that commands which never need them do not pay
// for mapping and binding them at start-up. Each user keeps its own table of function pointers.

#include <dlfcn.h>

#include <string>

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

}  // namespace korvel::dynamic_library
