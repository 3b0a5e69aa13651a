#pragma once
// File hashing, folder copies and backups of the project folder.

#include <filesystem>
#include <string>

#include "base/console.hpp"
#include "base/time.hpp"

namespace korvel::utils {

namespace fs = std::filesystem;

// SHA-256 of the file's bytes as 64 lower-case hexadecimal characters.
// Throws ContextError "Failed to read file for hashing: {}" (the path) over the I/O error.
std::string sha256_file(const fs::path& path);

// Copies the contents of `source` into `target` (created with its parents), recursively, in the
// order the folder is listed. Every entry named `backups`, at any depth, is skipped. Symbolic
// links are recreated as links and never followed. Files already in the target are replaced
// (through a temporary file and a rename, so a link planted in the target is never written
// through). SQLite databases are copied with SQLite's online backup from a read-only
// connection, so a database in use is copied as one committed state; their `-journal`, `-wal`
// and `-shm` companions are left out, as the copy already holds what they add.
// Throws ContextError: that of ensure_dir, "Cannot read dir: {}" (source), "Copy failed: {} → {}"
// (entry, its target), or the error of listing an entry. Entries copied before an error stay.
void copy_dir(const fs::path& source, const fs::path& target);

// Copies <root>/.korvel into <root>/.korvel/backups/backup_<UTC %Y%m%d_%H%M%S> (without any
// `backups` entry), logs it, writes "  ✓ Backup → <target>" to `out` and returns the target
// folder. Two backups in the same second share one folder. Throws the errors of ensure_dir and
// copy_dir; a failed backup may leave a partly filled folder behind.
fs::path backup_korvel_dir(const fs::path& root, console::Output& out,
                           const Clock& clock = system_clock());
// The same, writing its line to standard output.
fs::path backup_korvel_dir(const fs::path& root, const Clock& clock = system_clock());

}  // namespace korvel::utils
