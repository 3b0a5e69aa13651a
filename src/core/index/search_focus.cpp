/*
 * Lists the distinct paths of the index's file rows with one query, skipping NULL, which DISTINCT
 * would keep as one row.
 */
#include "core/index/search_focus.hpp"

namespace korvel::search {

namespace {

constexpr std::string_view kIndexedFilePaths =
    "SELECT DISTINCT file_path FROM memory_units WHERE unit_type = 'file'";

}  // namespace

std::vector<std::string> indexed_file_paths(sqlite::Database& db) {
  sqlite::Statement statement = db.prepare(kIndexedFilePaths);
  std::vector<std::string> paths;
  while (statement.step()) {
    if (statement.is_null(0)) continue;
    paths.push_back(statement.column_text_lossy(0));
  }
  return paths;
}

}  // namespace korvel::search
