#include "core/index/search_totals.hpp"

#include <string_view>
#include <system_error>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "core/paths/paths.hpp"

namespace korvel::search {

namespace {

constexpr std::string_view kCountUnits = "SELECT COUNT(*) FROM memory_units";

}  // namespace

std::optional<std::int64_t> count_units_read_only(const std::filesystem::path& root,
                                                  std::chrono::milliseconds busy_timeout) {
  const std::filesystem::path db_path = paths::local_index_path(root);
  std::error_code error;
  if (!std::filesystem::is_regular_file(db_path, error)) return std::nullopt;
  try {
    sqlite::Database db = sqlite::Database::open(
        db_path, {.create_if_missing = false, .read_only = true, .busy_timeout = busy_timeout});
    sqlite::Statement count = db.prepare(kCountUnits);
    if (!count.step()) return std::nullopt;
    return count.column_int64(0);
  } catch (const ContextError&) {
    return std::nullopt;
  }
}

}  // namespace korvel::search
