/*
 * Runs one unparameterised query over the local index and copies each named non-file row into a
 * SymbolRow, in the order SQLite steps them.
 */
#include "core/index/search_analyze.hpp"

#include <string_view>

namespace korvel::search {

namespace {

constexpr std::string_view kNamedSymbols =
    "SELECT symbol_name, symbol_type, content FROM memory_units WHERE unit_type != 'file' AND "
    "symbol_name IS NOT NULL";

}  // namespace

std::vector<SymbolRow> list_named_symbols(sqlite::Database& db) {
  sqlite::Statement statement = db.prepare(kNamedSymbols);
  std::vector<SymbolRow> rows;
  while (statement.step()) {
    // The query's IS NOT NULL filter is what lets column 0 be read as plain text, without an
    // optional.
    rows.push_back({statement.column_text_lossy(0),
                    statement.column_optional_text_lossy(1).value_or(""),
                    statement.column_optional_text_lossy(2).value_or("")});
  }
  return rows;
}

}  // namespace korvel::search
