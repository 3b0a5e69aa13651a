#pragma once
// The live focus stream: a short Markdown document about what the developer is working on right
// now (the last failed command when it is recent, then per file in focus its text, the symbols of
// its neighbouring files and the recent interface changes of parent workspaces it seems to use),
// cut to the token budget of `Korvel.toml`. The bridge serves it on `/v1/context/stream`.
//
// `gather` reads the files and databases into a StreamInputs; `build_text` turns the records into
// the document and is pure. Every text that comes from a file, a log or an index passes through
// `sanitize::redact` in `build_text`, so no caller can leave a secret in the document.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "platform/home.hpp"
#include "core/project/intent.hpp"

namespace korvel::stream {

namespace fs = std::filesystem;

// Focus entries of at least this score are focal files, at most kMaxFocalFiles of them.
inline constexpr std::uint32_t kFocalScore = 50;
inline constexpr std::size_t kMaxFocalFiles = 3;
// Neighbouring files shown per focal file, and symbols per neighbour (the query's limit).
inline constexpr std::size_t kMaxAdjacentFiles = 3;
// A failed command is shown while it is at most this old.
inline constexpr std::chrono::minutes kErrorWindow{10};
// Parent interface changes of this many hours are shown.
inline constexpr std::int64_t kMutationWindowHours = 48;
// A focal file is read up to this size; a larger one adds no fenced text.
inline constexpr std::size_t kMaxFocalFileBytes = std::size_t{64} << 20;

struct AdjacentSymbol {
  std::string name;
  std::string type;
  std::optional<std::string> intent;  // none or empty is shown as "—"
};

struct AdjacentFile {
  std::string display_path;  // relative to the project root when under it
  std::vector<AdjacentSymbol> symbols;
};

struct ParentMutation {
  std::string symbol_name;
  std::string symbol_type;
  std::string changed_at;  // RFC 3339 text; the first 19 characters are shown
};

struct FocalFile {
  std::string display_path;            // relative to the project root when under it
  std::optional<std::string> text;     // the file's text; none when it could not be read
  bool has_parent_folder = true;       // whether the adjacent-structures section appears
  std::vector<AdjacentFile> adjacent;  // at most kMaxAdjacentFiles are shown
  // Per parent workspace, in order, the changes that this file's rows mention; parents without
  // any are left out.
  std::vector<std::vector<ParentMutation>> at_risk;
};

struct StreamInputs {
  std::string project_name;
  std::uint64_t token_cap = 0;
  // The last failed command, already known to be recent.
  std::optional<intent::ErrorLog> recent_error;
  // None when there are no focal files: the document then ends with the no-files line and is
  // neither cut nor deduplicated. Focal files missing on disk are not in the list.
  std::optional<std::vector<FocalFile>> focal_files;
};

// The budget in bytes: four per token, saturating at the largest size.
std::uint64_t budget_bytes(std::uint64_t token_cap);

// The paths of the focus entries of score kFocalScore or more, in list order, at most
// kMaxFocalFiles.
std::vector<std::string> focal_paths(const intent::IntentLog& log);

// Whether an error logged at `logged_at` (RFC 3339 text) is at most kErrorWindow before `now`;
// false when the text is not a time. A time after `now` counts as recent.
bool is_recent_error(const std::string& logged_at, SystemTime now);

// `text` cut to `token_cap` tokens of four bytes: a longer text keeps its first bytes up to the
// last whole character that leaves room for the truncation marker, then the marker; when the
// marker alone is longer than the budget only the marker remains. A text within the budget is
// returned whole.
std::string cut_to_budget(std::string text, std::uint64_t token_cap);

// The stream document of `inputs`. Pure.
std::string build_text(const StreamInputs& inputs);

// The records of the project at `root` as they are now: the manifest's name (loading it records
// its access time), the token cap of `Korvel.toml`, the last failed command when it is within
// kErrorWindow of `clock`, and for each focal file that exists its text (read only when the file,
// its links resolved, is a regular file inside the root), its neighbouring files' structures from
// the local index and the parents' changes within kMutationWindowHours of `clock` that its rows
// mention. A relative focal path is taken below the root. Creates no local index; the lookups in
// the registry of `folders` create a missing global index as they always do.
// Throws the manifest load error, "Cannot open local DB: {}" for an index that exists but cannot
// be opened, or "Cannot list folder {}" over the OS error when a focal file's folder cannot be
// listed. Everything else leaves its section out.
StreamInputs gather(const fs::path& root, const platform::UserFolders& folders,
                    const Clock& clock = system_clock());

// build_text(gather(root, folders, clock)). Blocks on file and database I/O: asynchronous callers
// run it on the blocking pool.
std::string build_stream(const fs::path& root, const platform::UserFolders& folders,
                         const Clock& clock = system_clock());

}  // namespace korvel::stream
