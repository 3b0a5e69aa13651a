#pragma once
// The local-index read of `analyze`: every named symbol of a parent's index.

#include <string>
#include <vector>

#include "base/sqlite.hpp"

namespace korvel::search {

// One symbol row of a parent's local index.
struct SymbolRow {
  std::string name;
  std::string type;
  std::string content;
};

// Every row that is not a file row and has a symbol name, in database order; a null type or
// content reads as the empty text. Throws the database error.
std::vector<SymbolRow> list_named_symbols(sqlite::Database& db);

}  // namespace korvel::search
