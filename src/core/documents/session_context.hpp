#pragma once
// The session context document `.korvel/session_context.md` (project facts, git state, recently
// indexed files, the newest conversation snapshot) and the "Context Restored" console summary.
//
// The document builders are pure; the writers gather the facts from the project's memory and
// replace the file atomically, never through a symbolic link (a link at the file or at `.korvel`
// is refused, "Refusing to follow a symbolic link: {path}"). None of them creates the `.korvel`
// folder: it must exist.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/console.hpp"
#include "base/time.hpp"
#include "core/project/manifest.hpp"

namespace korvel::session_context {

namespace fs = std::filesystem;

// What the full document and the restore summary show besides the manifest.
struct SessionFacts {
  std::int64_t memory_units = 0;          // every row of memory_units
  std::vector<std::string> recent_files;  // newest first, at most 8
  std::string branch = "unknown";
  std::string last_commit = "(no commits yet)";
  std::optional<std::string> snapshot;  // text of the newest conversation snapshot
};

fs::path session_context_path(const fs::path& root);

// Reads the facts of the project at `root`. A missing index, failing statements, unreadable git
// data and a missing snapshot give the defaults. Throws the open error of an index file that
// exists but cannot be opened ("Cannot open local DB: {}").
SessionFacts gather_facts(const fs::path& root);

// The name of one of the system's own conversation snapshots: "YYYY-MM-DD_HH-MM-SS.md" (the UTC
// second it was taken, digits where the letters stand), or "YYYY-MM-DD_HH-MM-SS_N.md" for the
// N-th snapshot of that second (N from 2, decimal without leading zeros, at most 9 digits).
// Every other entry of the conversations folder is the user's. Ordered oldest first: by time,
// then by N.
struct SnapshotName {
  std::string stamp;           // "YYYY-MM-DD_HH-MM-SS"
  std::uint32_t sequence = 1;  // 1 for the plain name
  auto operator<=>(const SnapshotName&) const = default;
};
// The name `name` stands for, or none when it is not a snapshot's.
std::optional<SnapshotName> parse_snapshot_name(std::string_view name);
// The file name of `name`: the plain form for sequence 1, "_N" before ".md" after it.
std::string snapshot_file_name(const SnapshotName& name);

// The text of the newest snapshot in `folder` (the regular file whose snapshot name orders last;
// other names, links and folders are not snapshots), or none when the folder is missing, a link
// or holds no snapshot, or that snapshot cannot be read as UTF-8 text.
std::optional<std::string> read_latest_snapshot(const fs::path& folder);

// The document `init` writes; `now` is shown as "%Y-%m-%d %H:%M UTC". Both documents are read by
// agents (the full one is also the bridge's /v1/context answer), so both come redacted.
std::string initial_context_text(const manifest::KorvelManifest& manifest, SystemTime now);
// The full document; the snapshot is embedded with its first 500 bytes (whole characters) of its
// redacted text.
std::string session_context_text(const manifest::KorvelManifest& manifest,
                                 const SessionFacts& facts, SystemTime now);
// The "Context Restored" summary, in colour when styles are enabled.
std::string restore_summary_text(const fs::path& root, const manifest::KorvelManifest& manifest,
                                 const SessionFacts& facts);

// Replaces <root>/.korvel/session_context.md with `document`, as every writer of that file must:
// atomically, never through a symbolic link. Throws the refusal or the write error.
void replace_session_context(const fs::path& root, std::string_view document);

// Writes the initial document to <root>/.korvel/session_context.md, replacing any.
// Throws the write error.
void write_initial_context(const fs::path& root, const manifest::KorvelManifest& manifest,
                           const Clock& clock = system_clock());

// Rebuilds the full document from the project's memory, writes it and returns its text.
// Throws the open error of an existing index (nothing is written then) or the write error.
std::string write_session_context(const fs::path& root, const manifest::KorvelManifest& manifest,
                                  const Clock& clock = system_clock());

// Rebuilds the document and writes the restore summary to `out`. Throws the errors of
// write_session_context, before anything is written.
void print_restore_summary(const fs::path& root, const manifest::KorvelManifest& manifest,
                           console::Output& out, const Clock& clock = system_clock());

}  // namespace korvel::session_context
