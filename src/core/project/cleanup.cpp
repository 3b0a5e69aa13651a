#include "core/project/cleanup.hpp"

#include <chrono>
#include <system_error>

#include "base/sqlite.hpp"

namespace korvel::cleanup {

namespace {

constexpr std::chrono::milliseconds kBusyTimeout{1500};

}  // namespace

void vacuum_database(const fs::path& path) {
  std::error_code error;
  const bool present = fs::exists(path, error);
  // A path that cannot be inspected is not "missing": opening it reports why.
  if (!error && !present) return;
  sqlite::Database db =
      sqlite::Database::open(path, {.create_if_missing = false, .busy_timeout = kBusyTimeout});
  db.exec("VACUUM;");
  db.exec("ANALYZE;");
}

}  // namespace korvel::cleanup
