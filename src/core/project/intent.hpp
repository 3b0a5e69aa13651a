#pragma once
// The two "what is the developer doing now" files of a project's `.korvel` folder: the focus list
// `intent_log.json` (IntentLog) and the last failed command `last_error.json` (ErrorLog).
//
// File form of both: two-space indented JSON, members in declaration order, `[]` for an empty
// list, no line end after the closing brace. Files are replaced whole through a temporary file and
// a rename, so a reader sees the old or the new content; neither file is locked. Neither is ever
// written through a symbolic link: a link at the file or at `.korvel` is refused
// ("Refusing to follow a symbolic link: {path}") and nothing is changed then.
//
// Loading never fails: a missing or unreadable file, anything but a regular file of at most
// files::kMaxDocumentBytes (a FIFO is never waited on), text that is not UTF-8 and text that is
// not a valid record all give none. Every member is required; unknown members are ignored; a member
// given twice makes the text invalid; nothing is checked inside the texts.
//
// Every function may be called from any thread; the loaders and savers block on file I/O, so
// asynchronous callers run them on the blocking pool.
//
// The focus tracker (run_focus_tracker) is the one writer of the focus list: every 15 seconds it
// ranks the files of the project's local index by how recently they were modified.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/console.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace korvel::intent {

namespace fs = std::filesystem;

struct FocusEntry {
  std::string file_path;  // as the local index stores it
  std::uint32_t score = 0;
  std::string last_modified;  // RFC 3339 text, "+00:00" offset

  static constexpr std::string_view json_name = "FocusEntry";
  static auto json_fields() {
    return std::make_tuple(json::field("file_path", &FocusEntry::file_path),
                           json::field("score", &FocusEntry::score),
                           json::field("last_modified", &FocusEntry::last_modified));
  }
  friend bool operator==(const FocusEntry&, const FocusEntry&) = default;
};

struct IntentLog {
  std::string updated_at;  // RFC 3339 text, "+00:00" offset
  std::vector<FocusEntry> entries;

  static constexpr std::string_view json_name = "IntentLog";
  static auto json_fields() {
    return std::make_tuple(json::field("updated_at", &IntentLog::updated_at),
                           json::field("entries", &IntentLog::entries));
  }
  friend bool operator==(const IntentLog&, const IntentLog&) = default;
};

struct ErrorLog {
  std::string command;
  std::string stderr;
  std::string logged_at;  // RFC 3339 text, "+00:00" offset

  static constexpr std::string_view json_name = "ErrorLog";
  static auto json_fields() {
    return std::make_tuple(json::field("command", &ErrorLog::command),
                           json::field("stderr", &ErrorLog::stderr),
                           json::field("logged_at", &ErrorLog::logged_at));
  }
  friend bool operator==(const ErrorLog&, const ErrorLog&) = default;
};

// <root>/.korvel/intent_log.json and <root>/.korvel/last_error.json. Pure.
fs::path intent_log_path(const fs::path& root);
fs::path last_error_path(const fs::path& root);

// The focus list of `root`, or none for any problem (see above). Never throws.
std::optional<IntentLog> load_log(const fs::path& root);

// The file text of a focus list. Throws ContextError "JSON text is not valid UTF-8" when a text
// member is not UTF-8.
std::string serialize_log(const IntentLog& log);

// Replaces `intent_log.json` with the log in file form; nothing is sorted or capped here. The
// `.korvel` folder must exist (it is not created). Throws the serialisation error or the bare
// I/O error, with no context added; on error the old file is untouched.
void save_log(const fs::path& root, const IntentLog& log);

// "Comes before" for std::stable_sort: higher score first, then the greater `last_modified`
// text (byte-wise; the later time for texts of one form). A strict weak order.
bool compare_focus_entries(const FocusEntry& a, const FocusEntry& b);

// The same three operations for `last_error.json`, with the same rules, except that the file
// holds what a failing command printed and is therefore readable by its owner only: the new file
// is mode 0600, also when the one it replaces had wider permissions.
std::string serialize_error_log(const ErrorLog& log);
void save_error_log(const fs::path& root, const ErrorLog& log);
std::optional<ErrorLog> load_error_log(const fs::path& root);

// ---- the focus tracker ----------------------------------------------------------------------

inline constexpr std::chrono::seconds kFocusPollInterval{15};
inline constexpr std::size_t kMaxFocusEntries = 500;

// The score of a file modified `age` before the poll: 100 under 2 minutes, 50 under 10 minutes, 10
// otherwise, and 10 for a time after the poll (a file time ahead of the clock is no sign of work).
std::uint32_t focus_score(TimeSpan age);

// The focus entries of `root` at `now`: every path of the local index's file rows whose file
// (joined to `root`) exists and has a readable modification time, scored by age, sorted by
// compare_focus_entries (stable, in the index's order otherwise) and cut to kMaxFocusEntries.
// No index (see local_index::index_state, not Present) gives no entries and creates nothing; a
// failing read gives no entries. Opens one connection and releases it before returning. Throws the
// open error of local_index::open_index_if_present.
std::vector<FocusEntry> rank_focus_entries(const fs::path& root, SystemTime now);

// One poll: ranks the files at `clock`'s now, saves the focus list and prints its line (the
// HIGH-priority count on `out`, an open or write error on `out`'s error stream). Never throws
// for a failing index or file.
void poll_focus(const fs::path& root, console::Output& out, const Clock& clock);

// Waits until `deadline` on the tracker's monotonic clock. Returns false to stop the tracker.
using WaitUntil = std::function<bool(MonotonicTime deadline)>;

// A WaitUntil that sleeps on `clock` and never stops the tracker.
WaitUntil sleep_until_on(const MonotonicClock& clock);

// Prints the start lines, then polls at `steady`'s now and at every kFocusPollInterval after it:
// the deadlines are fixed from the start, so after a late poll the missed ones run at once, one
// poll each. Runs on the calling thread until `wait` returns false (with sleep_until_on, until the
// process ends).
void run_focus_tracker(const fs::path& root, console::Output& out, const Clock& clock,
                       const MonotonicClock& steady, const WaitUntil& wait);

}  // namespace korvel::intent
