#pragma once
// The read of the focus tracker on a project's local index: which files the index holds.

#include <string>
#include <vector>

#include "base/sqlite.hpp"

namespace korvel::search {

// The distinct paths (lossy) of the file rows, as stored, in the order SQLite returns them; rows
// without a path are passed over. Throws the database error of a failing statement (a missing
// table among them).
std::vector<std::string> indexed_file_paths(sqlite::Database& db);

}  // namespace korvel::search
