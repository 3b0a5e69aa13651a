#pragma once
// `snapshot` saves a conversation snapshot of the current project into `.korvel/conversations`.
// The folder and the snapshot are never written or pruned through a symbolic link.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.hpp"
#include "cli/command.hpp"

namespace korvel::cli::commands {

struct Snapshot {
  std::optional<std::string> note;
};

// The folder keeps at most this many of its own snapshots; the oldest go first.
inline constexpr std::size_t kMaxSnapshots = 100;

// The snapshot file's text for the moment `at`, the branch and last commit texts and the note.
std::string snapshot_text(SystemTime at, const std::string& branch, const std::string& commit,
                          const std::optional<std::string>& note);

// A snapshot never replaces an entry: the first free name of its second is taken, the plain one
// or "_2", "_3", ... after it (session_context::SnapshotName), at most this many per second.
inline constexpr std::uint32_t kMaxSnapshotsPerSecond = 10000;

// Removes the oldest of the regular files of `folder` named as snapshots
// (session_context::parse_snapshot_name; oldest by time, then by their number in the second) until
// kMaxSnapshots of them are left, never `kept` (the snapshot just written). Other entries
// (hand-written notes, folders, links) are neither counted nor removed; a failed removal is passed
// over. The folder is opened without following a link: a link there is refused ("Refusing to follow
// a symbolic link: {path}") and nothing is removed. Throws that or the I/O error of listing the
// folder.
void prune_snapshots(const std::filesystem::path& folder, std::string_view kept);

CommandRow snapshot_row();

}  // namespace korvel::cli::commands
