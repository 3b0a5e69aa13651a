#pragma once
// SQLite, loaded on the first database open rather than at process start. Only the declarations
// of <sqlite3.h> are used (its macros, such as SQLITE_TRANSIENT, keep working): calls go through
// the table, whose members carry the names of the C functions, e.g.
// `libsqlite::api().sqlite3_step(stmt)`. Everything else reaches SQLite through `base/sqlite`.

#include <sqlite3.h>

#include <string>

#include "base/dynamic_library.hpp"

namespace korvel::libsqlite {

// Every function the table holds, each by its C name.
// clang-format off
#define KORVEL_SQLITE_FUNCTIONS(X)                                                            \
  /* connections */                                                                          \
  X(sqlite3_open_v2) X(sqlite3_close_v2) X(sqlite3_extended_result_codes)                    \
  X(sqlite3_busy_timeout) X(sqlite3_exec) X(sqlite3_free) X(sqlite3_last_insert_rowid)       \
  X(sqlite3_changes) X(sqlite3_progress_handler) X(sqlite3_get_autocommit) X(sqlite3_limit) \
  X(sqlite3_db_config) X(sqlite3_config)                                                    \
  /* errors */                                                                               \
  X(sqlite3_errcode) X(sqlite3_extended_errcode) X(sqlite3_errmsg) X(sqlite3_errstr)          \
  X(sqlite3_system_errno) X(sqlite3_db_filename)                                             \
  /* statements */                                                                           \
  X(sqlite3_prepare_v2) X(sqlite3_finalize) X(sqlite3_step) X(sqlite3_reset)                 \
  X(sqlite3_clear_bindings) X(sqlite3_bind_int64) X(sqlite3_bind_text64) X(sqlite3_bind_null) \
  X(sqlite3_column_type) X(sqlite3_column_int64)                                             \
  X(sqlite3_column_text) X(sqlite3_column_bytes)                                             \
  /* texts */                                                                                \
  X(sqlite3_strlike)                                                                         \
  /* online backup */                                                                        \
  X(sqlite3_backup_init) X(sqlite3_backup_step) X(sqlite3_backup_finish)
// clang-format on

struct Api {
  static constexpr const char* kLabel = "SQLite";
  // The library of the ABI the header describes (SQLite 3).
  static constexpr const char* kLibraryName = "libsqlite3.so.0";
  KORVEL_LIBRARY_FUNCTIONS(KORVEL_SQLITE_FUNCTIONS)

  // Before the library initialises: without its global memory statistics, allocations on
  // different connections do not all take one process-wide lock (nothing reads the figures).
  // Once it has initialised the setting is refused and left as it is, which is harmless.
  std::string start() const {
    this->sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return {};
  }
};

// The process-wide table, loaded by the first caller on any thread. Throws ContextError
// "SQLite is unavailable: <reason>" (naming the library file or the missing symbol) on this and
// every later call when the library or one of its functions cannot be loaded.
const Api& api();

}  // namespace korvel::libsqlite
