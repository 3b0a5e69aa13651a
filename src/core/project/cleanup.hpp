#pragma once
// Storage maintenance: compaction of SQLite database files and rotation of a project's focus
// log (`.korvel/intent_log.json`).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/time.hpp"
#include "core/project/intent.hpp"

namespace korvel::cleanup {

namespace fs = std::filesystem;

// Compacts the database at `path` (sqlite::Database::compact), waiting at most 1.5 s for other
// connections to let go. A missing file is success and nothing is created.
// Throws ContextError with SQLite's message when the file cannot be opened or a statement fails
// (for example "database is locked" while another connection keeps it busy).
void vacuum_database(const fs::path& path);

// A focus log larger than this many bytes (10 MiB) is rotated.
inline constexpr std::uintmax_t kMaxIntentLogBytes = 10'485'760;
// Rotation keeps the entries modified at most this long before now.
inline constexpr std::chrono::hours kFocusRetention{24 * 7};

// <root>/.korvel/intent_log.old.json, where rotation keeps the previous focus log. Pure.
fs::path old_intent_log_path(const fs::path& root);

// The position of the first entry at or after `from` that rotation keeps: one whose
// `last_modified` does not parse as a time, or whose time is not earlier than `cutoff`. None when
// no entry from `from` on is kept.
std::optional<std::size_t> next_recent_focus_entry(const std::vector<intent::FocusEntry>& entries,
                                                   std::size_t from, SystemTime cutoff);
// The entries next_recent_focus_entry keeps, in their order.
std::vector<intent::FocusEntry> recent_focus_entries(const std::vector<intent::FocusEntry>& entries,
                                                     SystemTime cutoff);

// The size of the focus log of `root` when it is larger than kMaxIntentLogBytes; none when it is
// missing or not larger. Throws ContextError with the OS error when its metadata cannot be read.
std::optional<std::uintmax_t> oversized_intent_log(const fs::path& root);

// Rotates the focus log of `root`, of any size, in bounded memory: copies it byte for byte to
// old_intent_log_path, then rewrites it with the entries of recent_focus_entries (cut-off:
// now − kFocusRetention) and `updated_at` now, in the file form of intent::serialize_log. Both
// files are the project's own: written through a temporary file and a rename, never through a
// symbolic link, and a link at the log is not read. The log is read as a stream of entries, with
// the rules of intent::load_log for the whole text; a single value (an entry, or a member the log
// does not declare) of more than files::kMaxDocumentBytes makes it unreadable.
// Returns false when the log does not read as a focus list (it is then left as it is, the copy
// kept). Throws ContextError "Failed to copy {log} to {copy}: {reason}" when the copy fails (the
// log and any older copy are left as they were), or the save's error (the log is left as it was).
bool rotate_intent_log(const fs::path& root, const Clock& clock = system_clock());

}  // namespace korvel::cleanup
