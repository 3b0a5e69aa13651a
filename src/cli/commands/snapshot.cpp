// `snapshot`: writes a conversation snapshot named by the current UTC second (and its number in
// that second) and keeps at most kMaxSnapshots of the command's own snapshots in the
// conversations folder. The session context reads the newest of them by the same name rule.
#include "cli/commands/snapshot.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/style.hpp"
#include "base/text.hpp"
#include "cli/commands/project_root.hpp"
#include "core/documents/session_context.hpp"
#include "core/paths/paths.hpp"
#include "core/project/git.hpp"

namespace korvel::cli::commands {

namespace {

namespace fs = std::filesystem;
using arg_parser::ArgKind;
using arg_parser::Matches;
using arg_parser::option;
using console::Output;

template <class Read>
std::string or_placeholder(Read read, const char* placeholder) {
  try {
    return read();
  } catch (const ContextError& error) {
    log::debug("snapshot",
               std::string("Git lookup failed, using ") + placeholder + ": " + error.one_line());
    return placeholder;
  }
}

void run_snapshot(const Snapshot& args, Output& out, const Env& env) {
  // Refused before anything is written, as `log-error` refuses such text: a snapshot that is not
  // UTF-8 could not be read back.
  if (args.note && !text::is_valid_utf8(*args.note)) {
    throw ContextError("JSON text is not valid UTF-8");
  }
  const fs::path root = project_root(env);
  const fs::path folder = paths::korvel_dir(root) / "conversations";
  paths::ensure_own_dir(folder);

  const SystemTime now = env.clock.now();
  const std::string branch = or_placeholder([&] { return git::current_branch(root); }, "unknown");
  const std::string commit =
      or_placeholder([&] { return git::last_commit_message(root); }, "(none)");
  const std::string text = snapshot_text(now, branch, commit, args.note);

  // Never over an existing entry: two snapshots of one second (or a user's file of that name)
  // both stay. The error is the refusal of a link (which names its path) or the OS error.
  session_context::SnapshotName taken{.stamp = format_utc(now, "%Y-%m-%d_%H-%M-%S")};
  while (!files::create_own_file(folder / session_context::snapshot_file_name(taken), text)) {
    if (taken.sequence >= kMaxSnapshotsPerSecond) {
      throw ContextError("Too many snapshots in the second " + taken.stamp);
    }
    ++taken.sequence;
  }
  const std::string name = session_context::snapshot_file_name(taken);
  prune_snapshots(folder, name);

  out.out("\n" + style::colored("📸", style::Color::Cyan) +
          " Snapshot saved: " + style::bold(name) + "\n\n");
}

}  // namespace

std::string snapshot_text(SystemTime at, const std::string& branch, const std::string& commit,
                          const std::optional<std::string>& note) {
  std::string text = "# Korvel Conversation Snapshot\n";
  text += "**Timestamp**: " + rfc3339::format(at, rfc3339::Offset::PlusZero) + "\n";
  text += "**Git Branch**: " + branch + "\n";
  text += "**Last Commit**: " + commit + "\n";
  if (note) text += "\n## Session Note\n" + *note + "\n";
  text +=
      "\n## Context at Snapshot Time\n"
      "*(Add agent context, decisions, and next steps here.)*\n"
      "\n"
      "## Files Changed This Session\n"
      "*(Populated by `korvel watch` in future versions.)*\n"
      "\n"
      "## Open Questions\n"
      "- [ ] *(none recorded)*\n";
  return text;
}

void prune_snapshots(const fs::path& folder, std::string_view kept) {
  const files::OwnFolder own(folder);
  std::vector<session_context::SnapshotName> snapshots;
  for (const std::string& name : own.regular_files()) {
    if (auto parsed = session_context::parse_snapshot_name(name))
      snapshots.push_back(std::move(*parsed));
  }
  if (snapshots.size() <= kMaxSnapshots) return;
  std::sort(snapshots.begin(), snapshots.end());
  std::size_t excess = snapshots.size() - kMaxSnapshots;
  for (const session_context::SnapshotName& snapshot : snapshots) {
    if (excess == 0) break;
    const std::string name = session_context::snapshot_file_name(snapshot);
    if (name == kept) continue;
    (void)own.remove_regular_file(name);  // a failed removal is passed over
    --excess;
  }
}

CommandRow snapshot_row() {
  return make_row<Snapshot>(
      {.name = "snapshot",
       .about = "Force-save current session to conversations/ snapshot",
       .args = {option("note", 'n', "note", "NOTE", ArgKind::OptionalText,
                       "Optional note to attach to the snapshot")}},
      [](const Matches& m) -> Snapshot { return Snapshot{.note = m.optional_text("note")}; },
      run_snapshot);
}

}  // namespace korvel::cli::commands
