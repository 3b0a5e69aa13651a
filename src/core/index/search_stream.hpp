#pragma once
// The reads of the live focus stream on a project's local index: the structural symbols of a
// neighbouring file and whether a focal file's rows mention a parent's symbol.
//
// Both throw the database error of a failing statement (a missing table among them); the stream
// counts a failure as no rows.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite.hpp"
#include "core/index/search.hpp"

namespace korvel::search {

// At most 3 symbol rows of `file_path` (matched exactly) whose symbol type is a class, struct,
// interface, method or function, in no promised order. Names and intents are lossy text.
std::vector<FileSymbol> adjacent_structures(sqlite::Database& db, const std::string& file_path);

// How many rows of `file_path` (matched exactly) have a content that contains `symbol`, ASCII
// letters in either case, `%`, `_` and `\` of the symbol taken literally.
std::int64_t count_rows_mentioning(sqlite::Database& db, const std::string& file_path,
                                   std::string_view symbol);

}  // namespace korvel::search
