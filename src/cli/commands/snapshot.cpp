// `snapshot`: writes a conversation snapshot named by the current UTC second and keeps at most
// kMaxSnapshots of the command's own snapshots in the conversations folder. The session context
// reads the last snapshot in path order, which the time-stamped names make the newest.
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
    log::debug("snapshot", std::string("Git lookup failed, using ") + placeholder + ": " +
                               error.one_line());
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
  paths::ensure_dir(folder);

  const SystemTime now = env.clock.now();
  const std::string name = format_utc(now, "%Y-%m-%d_%H-%M-%S") + ".md";
  const std::string branch = or_placeholder([&] { return git::current_branch(root); }, "unknown");
  const std::string commit =
      or_placeholder([&] { return git::last_commit_message(root); }, "(none)");

  // The bare I/O error, or the refusal of a link (which names its path).
  files::replace_own_file(folder / name, snapshot_text(now, branch, commit, args.note),
                          {.mode = 0644, .contexts = {}});
  prune_snapshots(folder, name);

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

bool is_snapshot_name(std::string_view name) {
  constexpr std::string_view kForm = "dddd-dd-dd_dd-dd-dd";  // 'd': a digit
  if (name.size() != kForm.size() + 3 || !name.ends_with(".md")) return false;
  for (std::size_t i = 0; i < kForm.size(); ++i) {
    const bool digit = name[i] >= '0' && name[i] <= '9';
    if (kForm[i] == 'd' ? !digit : name[i] != kForm[i]) return false;
  }
  return true;
}

void prune_snapshots(const fs::path& folder, std::string_view kept) {
  const files::OwnFolder own(folder);
  std::vector<std::string> snapshots;
  for (std::string& name : own.regular_files()) {
    if (is_snapshot_name(name)) snapshots.push_back(std::move(name));
  }
  if (snapshots.size() <= kMaxSnapshots) return;
  std::sort(snapshots.begin(), snapshots.end());
  std::size_t excess = snapshots.size() - kMaxSnapshots;
  for (const std::string& name : snapshots) {
    if (excess == 0) break;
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
