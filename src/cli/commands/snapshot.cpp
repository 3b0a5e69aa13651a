// `snapshot`: writes a conversation snapshot named by the current UTC second and keeps the
// conversations folder at kMaxSnapshots Markdown entries. The session context reads the last
// snapshot in path order, which the time-stamped names make the newest.
#include "cli/commands/snapshot.hpp"

#include <unistd.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/style.hpp"
#include "cli/commands/project_root.hpp"
#include "core/project/git.hpp"
#include "core/project/utils.hpp"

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
    log::debug("snapshot", std::string("Git lookup failed, using ") + placeholder + ": " +
                               error.one_line());
    return placeholder;
  }
}

void run_snapshot(const Snapshot& args, Output& out, const Env& env) {
  const fs::path root = project_root(env);
  const fs::path folder = utils::korvel_dir(root) / "conversations";
  utils::ensure_dir(folder);

  const SystemTime now = env.clock.now();
  const std::string name = format_utc(now, "%Y-%m-%d_%H-%M-%S") + ".md";
  const std::string branch = or_placeholder([&] { return git::current_branch(root); }, "unknown");
  const std::string commit =
      or_placeholder([&] { return git::last_commit_message(root); }, "(none)");

  try {
    files::write_atomic(folder / name, snapshot_text(now, branch, commit, args.note));
  } catch (const ContextError& error) {
    throw ContextError(error.chain().back());  // the bare I/O error
  }
  prune_snapshots(folder);

  out.out("\n" + style::colored("📸", style::Color::Cyan) + " Snapshot saved: " +
          style::bold(name) + "\n\n");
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

void prune_snapshots(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) throw ContextError::from_error_code(error);
  std::vector<std::string> names;
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (entries->path().extension() == ".md") names.push_back(entries->path().filename());
  }
  if (error) throw ContextError::from_error_code(error);
  if (names.size() <= kMaxSnapshots) return;
  std::sort(names.begin(), names.end());
  for (std::size_t i = 0; i < names.size() - kMaxSnapshots; ++i) {
    // unlink removes a link itself and refuses a folder; either failure is passed over.
    (void)::unlink((folder / names[i]).c_str());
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
