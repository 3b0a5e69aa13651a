#pragma once
// Libraries loaded on first use (`dlopen`), so that commands which never need them do not pay
// for mapping and binding them at start-up. Only the declarations of a library's headers are
// used; nothing refers to one of its symbols at link time.
//
// Every such library is a table: a struct naming the library file and the label of its errors,
// with one slot per function of an X-macro list of C names:
//
//   #define KORVEL_CURL_FUNCTIONS(X) X(curl_easy_init) X(curl_easy_cleanup)
//   struct Api {
//     static constexpr const char* kLabel = "libcurl";
//     static constexpr const char* kLibraryName = "libcurl.so.4";
//     KORVEL_LIBRARY_FUNCTIONS(KORVEL_CURL_FUNCTIONS)
//     std::string start() const;  // optional, see `load`
//   };
//   const Api& api() { return dynamic_library::shared<Api>(); }
//   ... api().curl_easy_init() ...
//
// A new function is one more name in the list. `shared` fills the process-wide table once (a
// function-local static: the first caller on any thread loads it, the others wait); the library
// stays loaded until the process exits. A missing library or function is a ContextError
// "<label> is unavailable: <reason>" from the first use on, and is logged once.

#include <dlfcn.h>

#include <concepts>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/log.hpp"

// The text of `x` once its macros are expanded: a header may rename a function to a versioned
// symbol (ICU's u_strToLower is u_strToLower_72), and the slot, its type and the name looked up
// then all follow the symbol.
#define KORVEL_LIBRARY_TEXT_(x) #x
#define KORVEL_LIBRARY_TEXT(x) KORVEL_LIBRARY_TEXT_(x)

#define KORVEL_LIBRARY_SLOT_(name) decltype(&::name) name = nullptr;
#define KORVEL_LIBRARY_RESOLVE_(name) \
  ::korvel::dynamic_library::resolve(handle, KORVEL_LIBRARY_TEXT(name), this->name, failure)&&

// Inside a table's struct: a slot per function of `FUNCTIONS` (an X-macro list of C names), and
// `bind(handle, failure)`, which fills every slot from `handle` and returns false, with the
// loader's reason in `failure`, at the first function missing.
#define KORVEL_LIBRARY_FUNCTIONS(FUNCTIONS) \
  FUNCTIONS(KORVEL_LIBRARY_SLOT_)           \
  bool bind(void* handle, std::string& failure) { return FUNCTIONS(KORVEL_LIBRARY_RESOLVE_) true; }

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

// A library's table of functions once loaded, or why it could not be: `failure` is empty on
// success, and the table is all null otherwise.
template <typename Table>
struct Loaded {
  Table api{};
  std::string failure;
};

// A table whose library needs a step once its functions are bound (a global initialisation):
// `start()` returns empty, or the reason the library cannot serve.
template <typename Table>
concept Starts = requires(const Table& table) {
  { table.start() } -> std::convertible_to<std::string>;
};

// Loads the table from `soname` (the process-wide one is `shared`; tests load others): opens the
// library, binds every function and runs the table's `start` step if it has one. When the
// library cannot be opened or lacks a function, it is closed again; when it started and its
// start step failed, it stays open, since code of it has run and may have left callbacks behind.
// Either way the table comes back all null with the reason. On success the library is never
// closed.
template <typename Table>
Loaded<Table> load(const char* soname) {
  Loaded<Table> loaded;
  void* handle = open(soname, loaded.failure);
  if (handle == nullptr) return loaded;
  if (!loaded.api.bind(handle, loaded.failure)) {
    dlclose(handle);
    loaded.api = Table{};
    return loaded;
  }
  if constexpr (Starts<Table>) {
    loaded.failure = std::as_const(loaded.api).start();
    if (!loaded.failure.empty()) loaded.api = Table{};
  }
  return loaded;
}

// The table of `loaded`, or a ContextError "<label> is unavailable: <reason>" (the reason names
// the library file or the missing symbol).
template <typename Table>
const Table& checked(const Loaded<Table>& loaded, std::string_view label) {
  if (!loaded.failure.empty()) {
    throw ContextError(std::string(label) + " is unavailable: " + loaded.failure);
  }
  return loaded.api;
}

// The process-wide table of `Table::kLibraryName`, loaded by the first caller on any thread. A
// failure is logged once and thrown by this and every later call as "<Table::kLabel> is
// unavailable: <reason>".
template <typename Table>
const Table& shared() {
  static const Loaded<Table> loaded = [] {
    Loaded<Table> result = load<Table>(Table::kLibraryName);
    if (!result.failure.empty()) {
      log::debug("dynamic_library",
                 std::string(Table::kLabel) + " is unavailable: " + result.failure);
    }
    return result;
  }();
  return checked(loaded, Table::kLabel);
}

}  // namespace korvel::dynamic_library
