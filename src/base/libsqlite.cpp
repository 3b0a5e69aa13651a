#include "base/libsqlite.hpp"

#include "base/log.hpp"

namespace korvel::libsqlite {

namespace detail {

dynamic_library::Loaded<Api> load(const char* soname) {
  return dynamic_library::load<Api>(soname, [](void* handle, Api& api, std::string& failure) {
#define KORVEL_SQLITE_RESOLVE(name) dynamic_library::resolve(handle, #name, api.name, failure) &&
    return KORVEL_SQLITE_FUNCTIONS(KORVEL_SQLITE_RESOLVE) true;
#undef KORVEL_SQLITE_RESOLVE
  });
}

}  // namespace detail

const Api& api() {
  static const dynamic_library::Loaded<Api> loaded = [] {
    dynamic_library::Loaded<Api> result = detail::load(kLibraryName);
    if (!result.failure.empty()) {
      log::debug("sqlite", "SQLite is unavailable, no database opens: " + result.failure);
    } else {
      // Before the library initialises: without its global memory statistics, allocations on
      // different connections do not all take one process-wide lock (nothing reads the figures).
      result.api.sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    }
    return result;
  }();
  return dynamic_library::checked(loaded, "SQLite");
}

}  // namespace korvel::libsqlite
