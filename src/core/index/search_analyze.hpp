#pragma once
// The local-index read of `analyze`: every named symbol of a parent's index.

#include <vector>

#include "base/sqlite.hpp"
#include "core/registry/analyzer.hpp"

namespace korvel::search {

// Every row that is not a file row and has a symbol name, in database order; a null type or
// content reads as the empty text. Throws the database error.
std::vector<analyzer::SymbolRow> list_named_symbols(sqlite::Database& db);

}  // namespace korvel::search
