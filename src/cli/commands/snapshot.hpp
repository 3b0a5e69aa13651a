#pragma once
// `snapshot` saves a conversation snapshot of the current project into `.korvel/conversations`.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "base/time.hpp"
#include "cli/command.hpp"

namespace korvel::cli::commands {

struct Snapshot {
  std::optional<std::string> note;
};

// The folder keeps at most this many `*.md` entries; the first in path order go first.
inline constexpr std::size_t kMaxSnapshots = 100;

// The snapshot file's text for the moment `at`, the branch and last commit texts and the note.
std::string snapshot_text(SystemTime at, const std::string& branch, const std::string& commit,
                          const std::optional<std::string>& note);

// Removes the first `*.md` entries of `folder` in path order until kMaxSnapshots are left.
// Each goes by a plain unlink: a folder is never emptied, a symbolic link goes but not its
// target; a failed removal is passed over. Throws the I/O error of listing the folder.
void prune_snapshots(const std::filesystem::path& folder);

CommandRow snapshot_row();

}  // namespace korvel::cli::commands
