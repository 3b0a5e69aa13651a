#include "core/session.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <system_error>

#include "base/console.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/sqlite.hpp"
#include "base/style.hpp"
#include "base/text.hpp"
#include "core/git.hpp"
#include "core/search.hpp"
#include "core/utils.hpp"

namespace korvel::session {

namespace {

constexpr const char* kStampPattern = "%Y-%m-%d %H:%M UTC";
constexpr std::size_t kSnapshotEmbedBytes = 500;
constexpr std::size_t kSummaryLabelWidth = 22;
constexpr std::size_t kCommitCutFrom = 51;
constexpr std::size_t kCommitKeptBytes = 49;
constexpr std::size_t kPreviewLines = 5;

// A fact that cannot be had is left out of the document; why is logged for `-v`.
void skipped(std::string_view what, const ContextError& error) {
  log::debug("session", std::string(what) + ": " + error.one_line());
}

std::int64_t count_memory_units(sqlite::Database& db) {
  try {
    sqlite::Statement statement = db.prepare("SELECT COUNT(*) FROM memory_units");
    if (statement.step()) return statement.column_int64(0);
  } catch (const ContextError& error) {
    skipped("Memory units not counted", error);
  }
  return 0;
}

std::vector<std::string> read_recent_files(sqlite::Database& db) {
  std::vector<std::string> paths;
  try {
    sqlite::Statement statement = db.prepare(
        "SELECT DISTINCT file_path FROM memory_units WHERE unit_type = 'file' "
        "ORDER BY updated_at DESC LIMIT 8");
    while (statement.step()) {
      if (statement.is_null(0)) continue;
      paths.push_back(text::lossy(statement.column_text(0)));
    }
  } catch (const ContextError& error) {
    skipped("Recent files not read", error);
    return {};
  }
  return paths;
}

std::string rule_line() {
  std::string rule;
  for (int i = 0; i < 60; ++i) rule += "═";
  return "  " + style::colored(rule, style::Color::BrightCyan) + "\n";
}

std::string fact_line(std::string_view label, const std::string& shown_value) {
  return "  " + style::dimmed(text::pad_right(label, kSummaryLabelWidth)) + " " + shown_value +
         "\n";
}

std::string shortened_commit(const std::string& message) {
  if (message.size() < kCommitCutFrom) return message;
  return std::string(text::cut_bytes(message, kCommitKeptBytes)) + "…";
}

}  // namespace

fs::path session_context_path(const fs::path& root) {
  return utils::korvel_dir(root) / "session_context.md";
}

SessionFacts gather_facts(const fs::path& root) {
  SessionFacts facts;
  const fs::path index = utils::local_index_path(root);
  std::error_code error;
  const bool present = fs::exists(index, error);
  // An index that cannot even be inspected is opened anyway, so its error is reported.
  if (present || error) {
    sqlite::Database db = search::open_local_index(index);
    facts.memory_units = count_memory_units(db);
    facts.recent_files = read_recent_files(db);
  }
  try {
    facts.branch = git::current_branch(root);
  } catch (const ContextError& failure) {
    skipped("No git branch", failure);
  }
  try {
    facts.last_commit = git::last_commit_message(root);
  } catch (const ContextError& failure) {
    skipped("No last commit", failure);
  }
  facts.snapshot = read_latest_snapshot(utils::korvel_dir(root) / "conversations");
  return facts;
}

std::optional<std::string> read_latest_snapshot(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return std::nullopt;
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    entries.push_back(it->path());
  }
  if (entries.empty()) return std::nullopt;
  const fs::path& newest = *std::max_element(entries.begin(), entries.end());
  // Only a regular file of its own is embedded: a link, FIFO, device or folder is refused
  // without being opened for a blocking read.
  try {
    return files::read_regular_utf8(newest, files::kMaxDocumentBytes, files::Links::refuse);
  } catch (const ContextError& failure) {
    skipped("Snapshot " + text::path_text(newest) + " not read", failure);
    return std::nullopt;
  }
}

std::string initial_context_text(const manifest::KorvelManifest& manifest, SystemTime now) {
  std::string out;
  out += "# Korvel Session Context\n";
  out += "**Project**: " + manifest.name + " (" + manifest.id.to_string() + ")\n";
  out += "**Language**: " + manifest.language + "\n";
  out += "**Initialized**: " + format_utc(now, kStampPattern) + "\n";
  out += "**Status**: 🟢 Active — Project just initialized\n";
  out += "\n---\n\n";
  out += "## Current Focus\n";
  out += "Project freshly initialized. No files indexed yet.\n";
  out += "Run `korvel watch` to begin real-time indexing.\n\n";
  out += "## Open Decisions\n";
  out += "- [ ] Confirm primary source directories to watch\n";
  out += "- [ ] Set up `.korvelignore` if needed\n\n";
  out += "## Last Git Branch\n";
  out += "*(not yet detected — start `korvel watch` to activate git tracking)*\n\n";
  out += "## Next Steps\n";
  out += "1. Run `korvel watch` to start indexing\n";
  out += "2. Make some commits — Korvel will track them\n";
  out += "3. Run `korvel status` to see memory state\n";
  out += "4. Run `korvel restore` after any directory change to reload context\n\n";
  out += "---\n";
  out += "*Auto-generated by Korvel session engine on init. Run `korvel restore` to reload.*\n";
  return out;
}

std::string session_context_text(const manifest::KorvelManifest& manifest,
                                 const SessionFacts& facts, SystemTime now) {
  std::string out;
  out += "# Korvel Session Context\n";
  out += "**Project**: " + manifest.name + " (" + manifest.id.to_string() +
         ") | **Language**: " + manifest.language + " | **Branch**: `" + facts.branch + "`\n";
  out += "**Memory Units**: " + std::to_string(facts.memory_units) +
         " | **Restored**: " + format_utc(now, kStampPattern) + "\n";
  out += "**Status**: 🟢 Active\n";
  out += "\n## Git State\n";
  out += "- **Last Commit**: " + facts.last_commit + "\n";
  out += "\n## Recently Indexed Files\n";
  if (facts.recent_files.empty()) {
    out += "*(no files indexed yet)*\n";
  } else {
    for (const std::string& path : facts.recent_files) out += "- `" + path + "`\n";
  }
  out += "\n## Last Conversation Snapshot\n";
  if (facts.snapshot) {
    out += "```\n";
    out += text::cut_bytes(*facts.snapshot, kSnapshotEmbedBytes);
    out += "\n```\n";
  } else {
    out += "*(no snapshots yet)*\n";
  }
  out += "\n---\n";
  out += "*Auto-generated by Korvel v7. Run `korvel restore` to regenerate.*\n";
  return out;
}

std::string restore_summary_text(const fs::path& root, const manifest::KorvelManifest& manifest,
                                 const SessionFacts& facts) {
  using style::Color;
  std::string out;
  out += rule_line();
  out += "  " + style::paint("◈", {.fg = Color::BrightCyan, .bold = true}) +
         " Context Restored: " + style::paint(manifest.name, {.fg = Color::White, .bold = true}) +
         "\n";
  out += rule_line();
  out +=
      fact_line("Project:", style::paint(manifest.name, {.fg = Color::BrightWhite, .bold = true}));
  out += fact_line("Language:", style::colored(manifest.language, Color::BrightYellow));
  out += fact_line("Root:", style::colored(text::path_text(root), Color::Cyan));
  out += fact_line("Git Branch:", style::colored(facts.branch, Color::BrightYellow));
  out +=
      fact_line("Last Commit:", style::colored(shortened_commit(facts.last_commit), Color::White));
  out +=
      fact_line("Memory Units:", style::colored(std::to_string(facts.memory_units), Color::Green));
  out += fact_line("Indexed Files:",
                   style::colored(std::to_string(facts.recent_files.size()), Color::Green));
  if (!facts.recent_files.empty()) {
    out += "\n  " + style::colored("📂", Color::Cyan) + " Recent files:\n";
    for (const std::string& path : facts.recent_files) {
      out += "     " + style::dimmed("·") + " " + style::dimmed(path) + "\n";
    }
  }
  if (facts.snapshot) {
    out += "\n  " + style::colored("💬", Color::Cyan) + " Last snapshot preview:\n";
    const auto snapshot_lines = text::lines(*facts.snapshot);
    const std::size_t shown = std::min(snapshot_lines.size(), kPreviewLines);
    for (std::size_t i = 0; i < shown; ++i) {
      out += "     " + style::dimmed(snapshot_lines[i]) + "\n";
    }
  }
  out += "\n";
  out += rule_line();
  out += "  " + style::colored("ℹ", Color::Cyan) + " Run " +
         style::colored("korvel search <query>", Color::Yellow) + " to search memory, " +
         style::colored("korvel watch", Color::Yellow) + " to watch files.\n\n";
  return out;
}

void write_initial_context(const fs::path& root, const manifest::KorvelManifest& manifest,
                           const Clock& clock) {
  files::write_atomic(session_context_path(root), initial_context_text(manifest, clock.now()));
}

std::string write_session_context(const fs::path& root, const manifest::KorvelManifest& manifest,
                                  const Clock& clock) {
  const SessionFacts facts = gather_facts(root);
  std::string document = session_context_text(manifest, facts, clock.now());
  files::write_atomic(session_context_path(root), document);
  return document;
}

void print_restore_summary(const fs::path& root, const manifest::KorvelManifest& manifest,
                           const Clock& clock) {
  // One reading of the project's memory feeds both the document and the summary, so they agree.
  const SessionFacts facts = gather_facts(root);
  files::write_atomic(session_context_path(root),
                      session_context_text(manifest, facts, clock.now()));
  console::out(restore_summary_text(root, manifest, facts));
}

}  // namespace korvel::session
