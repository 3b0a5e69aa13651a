#pragma once
// Storage maintenance: compaction of SQLite database files.

#include <filesystem>

namespace korvel::cleanup {

namespace fs = std::filesystem;

// Runs "VACUUM;" then "ANALYZE;" on the database at `path`, waiting at most 1.5 s for other
// connections to let go. A missing file is success and nothing is created.
// Throws ContextError with SQLite's message when the file cannot be opened or a statement fails
// (for example "database is locked" while another connection keeps it busy).
void vacuum_database(const fs::path& path);

}  // namespace korvel::cleanup
