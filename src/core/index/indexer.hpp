#pragma once
// Source files of a project into its local index (`search`): which files are indexed, the
// parallel batch that indexes a whole tree, and the step that re-indexes one file.
//
// A file's rows are prepared from one read of it (at most search::kMaxSourceBytes, a regular
// file only, never through a link): its hash, its symbols and its stored content all come from
// those bytes, so the three always agree. Nothing here prints; callers own their output.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite.hpp"

namespace korvel::indexer {

namespace fs = std::filesystem;

// Files prepared ahead of the single writer, at most, so memory stays bounded however long the
// list is (and kDefaultBudgetBytes however large its files are).
inline constexpr std::size_t kDefaultWindow = 512;

// One worker per processor this process may run on (at least one).
std::size_t default_workers();

// The memory the files being prepared and those waiting for the writer may take, estimated
// from their sizes (a parse costs many times its text). A file that alone exceeds it is
// still prepared, once everything before it has been written.
inline constexpr std::size_t kDefaultBudgetBytes = std::size_t{160} << 20;

struct BatchOptions {
  std::size_t window = kDefaultWindow;      // values below 1 count as 1
  std::size_t workers = default_workers();  // values below 1 count as 1; never more than files
  std::size_t budget_bytes = kDefaultBudgetBytes;  // see kDefaultBudgetBytes
};

// Whether a path below the root is never indexed: generated `target` folders, our own data,
// git's data and temporary files. `relative` is the path text below the root, so that the
// folder the project itself lives in cannot exclude it.
bool excluded_from_index(std::string_view relative);

// What a walk of the root leaves to index.
struct IndexableFiles {
  std::vector<fs::path> files;    // regular source files, in walk order
  std::vector<fs::path> skipped;  // source files whose path below the root is not valid UTF-8
};

// The regular files below `root` that are indexed, in walk order (platform::walk): files whose
// path is excluded_from_index or whose language parser::detect_language does not know are left
// out silently. A file whose path below the root is not valid UTF-8 is left out into `skipped`:
// its rows would be keyed by the lossy path text, which it could share with another file, and
// the upsert of one would delete the other's rows.
IndexableFiles indexable_files(const fs::path& root);

// The language most walked paths (files and folders) below `root` are written in; "unknown"
// when none is. Equal counts go to the language text that sorts first.
std::string primary_language(const fs::path& root);

// Both of the above from one walk of `root`: what power-up needs before it indexes.
struct Survey {
  std::string primary_language;  // as primary_language gives it
  IndexableFiles indexable;      // as indexable_files gives it
};
Survey survey(const fs::path& root);

struct Totals {
  std::size_t files = 0;    // files whose rows were written
  std::size_t symbols = 0;  // their symbols
};

// Indexes `paths` in their order with the rows search::upsert_file would write for each, as one
// batch: workers read, hash, parse and redact files and draw their row ids ahead of the writer,
// which streams them into one transaction that also builds the full-text index
// (search::BatchWriter). A file that cannot be read is skipped (debug line "Cannot read {path}:
// {reason}" under the power_up target). A database error is thrown as "Failed to write local
// index: {db_path}" over it; nothing of the batch is kept then. `db` is used on the calling
// thread only.
Totals index_files(sqlite::Database& db, const fs::path& db_path,
                   const std::vector<fs::path>& paths, const BatchOptions& options = {});

enum class FileOutcome {
  Excluded,     // left out by the walk's path rules: excluded_from_index or no known language
  NotUtf8Path,  // its path below the root is not valid UTF-8 (see indexable_files)
  Unreadable,   // not a regular file within search::kMaxSourceBytes (gone, a folder, a link...)
  Unchanged,    // its hash equals the hash stored for its path
  Indexed,      // its rows were replaced
};

struct FileResult {
  FileOutcome outcome = FileOutcome::Unreadable;
  // Indexed: the symbols written. Unchanged: the symbol rows stored. Otherwise 0.
  std::size_t symbols = 0;
  // The symbol rows stored for the path before the call; none when it had no rows. Set for
  // Unchanged and Indexed only.
  std::optional<std::size_t> previous_symbols;
};

// Re-indexes one file under `root`, with the path rules of indexable_files (the walk's ignore
// files are not consulted: the caller's event filter decides that). `path` is spelled as the
// walk spells it (the root joined with the path below it): rows are keyed by its text, and a
// path outside the root is judged whole. Reads the file once, hashes it, and when the hash
// differs from the one stored for its path (or none is stored) parses it and replaces its rows
// with exactly the rows index_files writes for it, in one transaction; the full-text index is
// updated for this file alone (search::replace_file_rows), never rebuilt.
// Unchanged content writes nothing. Only Indexed touches the index.
// A failing look-up of the stored hash counts as no stored row (warning logged); a write error
// is thrown as "Failed to write local index: {db_path}" over it, and the file's previous rows
// stay.
FileResult index_file(sqlite::Database& db, const fs::path& db_path, const fs::path& root,
                      const fs::path& path);

}  // namespace korvel::indexer
