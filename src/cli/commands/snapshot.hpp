#pragma once
// `snapshot` saves a conversation snapshot of the current project into `.korvel/conversations`.
// The folder and the snapshot are never written or pruned through a symbolic link.

#include <cstddef>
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

// True for the names the command gives its snapshots, "YYYY-MM-DD_HH-MM-SS.md" (digits where
// the letters stand). Every other entry of the folder is the user's.
bool is_snapshot_name(std::string_view name);

// The snapshot file's text for the moment `at`, the branch and last commit texts and the note.
std::string snapshot_text(SystemTime at, const std::string& branch, const std::string& commit,
                          const std::optional<std::string>& note);

// Removes the oldest of the regular files of `folder` named as snapshots (is_snapshot_name; the
// names sort by time) until kMaxSnapshots of them are left, never `kept` (the snapshot just
// written). Other entries (hand-written notes, folders, links) are neither counted nor removed;
// a failed removal is passed over. The folder is opened without following a link: a link there
// is refused ("Refusing to follow a symbolic link: {path}") and nothing is removed. Throws that
// or the I/O error of listing the folder.
void prune_snapshots(const std::filesystem::path& folder, std::string_view kept);

CommandRow snapshot_row();

}  // namespace korvel::cli::commands
