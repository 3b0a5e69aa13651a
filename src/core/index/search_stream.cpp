#include "core/index/search_stream.hpp"

#include <utility>

#include "base/text.hpp"

namespace korvel::search {

namespace {

constexpr std::string_view kAdjacentStructures =
    "SELECT symbol_name, symbol_type, semantic_intent FROM memory_units WHERE file_path = ?1 AND "
    "unit_type != 'file' AND symbol_type IN ('class', 'struct', 'interface', 'method', "
    "'function') LIMIT 3";

// A symbol name is matched literally: names such as `__init__` or `read_all` are full of `_`.
constexpr std::string_view kRowsMentioning =
    "SELECT COUNT(*) FROM memory_units WHERE file_path = ?1 AND content LIKE ?2 ESCAPE '\\'";

}  // namespace

std::vector<FileSymbol> adjacent_structures(sqlite::Database& db, const std::string& file_path) {
  sqlite::Statement statement = db.prepare(kAdjacentStructures);
  statement.bind(1, file_path);
  std::vector<FileSymbol> symbols;
  while (statement.step()) {
    symbols.push_back({statement.column_text_lossy(0), statement.column_text_lossy(1),
                       statement.column_optional_text_lossy(2)});
  }
  return symbols;
}

std::int64_t count_rows_mentioning(sqlite::Database& db, const std::string& file_path,
                                   std::string_view symbol) {
  sqlite::Statement statement = db.prepare(kRowsMentioning);
  statement.bind(1, file_path);
  statement.bind(2, sqlite::like_contains_pattern(symbol));
  return statement.step() ? statement.column_int64(0) : 0;
}

}  // namespace korvel::search
