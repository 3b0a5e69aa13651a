#pragma once
// The per-user, hash-chained audit log of agent tool calls: `<home>/.korvel/audit.log`, one
// compact JSON entry per line (LF), members in declaration order, `params` with its object keys
// in ascending order at every depth.
//
// Each entry carries the SHA-256 of its own members and the hash of the entry before it (64 zeros
// for the first), so a check can prove that no line was changed, removed or inserted.
//
// Appends are serialised within the process by a mutex and across processes by an exclusive
// flock on the sidecar `audit.log.lock`, held from reading the predecessor until the new line is
// written. The lock lives in its own file so that exclusion holds even while another tool
// replaces or removes `audit.log` itself; whoever rewrites the log should hold the same lock.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.hpp"
#include "platform/home.hpp"

namespace korvel::audit {

namespace fs = std::filesystem;

// The most of the log a reader takes in whole (the `audit` command); a larger log is refused.
inline constexpr std::size_t kMaxLogReadBytes = std::size_t{1} << 30;

// The `previous_hash` of the first entry of a log.
inline constexpr std::string_view kGenesisHash =
    "0000000000000000000000000000000000000000000000000000000000000000";

struct AuditEntry {
  std::string id;         // UUID v4, hyphenated lower case
  std::string timestamp;  // RFC 3339, "+00:00" offset
  std::string session_id;
  std::string tool;
  json::Value params;  // any JSON value
  std::uint64_t response_bytes = 0;
  std::uint64_t duration_ms = 0;
  std::string project;
  std::string previous_hash;
  std::string hash;

  static constexpr std::string_view json_name = "AuditEntry";
  static auto json_fields() {
    return std::make_tuple(json::field("id", &AuditEntry::id),
                           json::field("timestamp", &AuditEntry::timestamp),
                           json::field("session_id", &AuditEntry::session_id),
                           json::field("tool", &AuditEntry::tool),
                           json::field("params", &AuditEntry::params),
                           json::field("response_bytes", &AuditEntry::response_bytes),
                           json::field("duration_ms", &AuditEntry::duration_ms),
                           json::field("project", &AuditEntry::project),
                           json::field("previous_hash", &AuditEntry::previous_hash),
                           json::field("hash", &AuditEntry::hash));
  }
  friend bool operator==(const AuditEntry&, const AuditEntry&) = default;
};

// <home>/.korvel/audit.log; "." stands for the home folder when it cannot be determined.
// Pure; any thread.
fs::path audit_log_path(const platform::UserFolders& folders);
// <folder of the log>/audit.log.lock, the lock that serialises appends across processes.
fs::path audit_lock_path(const platform::UserFolders& folders);

// SHA-256 (64 lower-case hex digits) over id, timestamp, session_id, tool, the compact text of
// params, response_bytes and duration_ms in decimal, project and previous_hash, concatenated
// without separators; `hash` itself is not part of it. Pure; any thread. Throws ContextError
// "JSON text is not valid UTF-8" only when params hold such text (which no line can).
std::string compute_entry_hash(const AuditEntry& entry);

// The line form: compact JSON followed by one LF. Throws ContextError
// "JSON text is not valid UTF-8" when a text is not UTF-8. Pure; any thread.
std::string serialize_entry(const AuditEntry& entry);

// Reads one stored line (white space around it allowed). All ten members are required, unknown
// members are ignored, a member given twice is an error, the integers must fit u64. Throws
// ContextError with the reader's message. Pure; any thread.
AuditEntry parse_entry(std::string_view line);

// The entries of a log's text: every line that, trimmed, is non-empty UTF-8 and parses with
// `parse_entry`, in file order; other lines are passed over. Pure; any thread.
std::vector<AuditEntry> parse_entries(std::string_view text);

// The records of a log's text: every line that, trimmed, is non-empty UTF-8 and parses as any
// JSON value, in file order. Pure; any thread.
std::vector<json::Value> parse_records(std::string_view text);

struct ChainCheck {
  bool intact = true;
  std::size_t passed = 0;  // entries that passed before the first failing one (all, when intact)
};

// Walks `entries` from the 64 zeros: each must link to the one before and carry its own hash.
ChainCheck verify_chain(const std::vector<AuditEntry>& entries);

// Records one tool call: links it to the last line of the log that parses as a whole entry
// (`parse_entry`, the lines a verification walks; 64 zeros when there is none), creating
// `~/.korvel` (0700) and the log (0600) as needed. A last line left without its line end gets one
// first. Something other than a regular file at the log's path (a FIFO) is refused without
// waiting on it, and a read error while looking for the previous entry fails the append, so the
// chain never restarts from the zeros for an I/O fault. Never throws and reports nothing to the
// caller: any failure logs the warning "audit write failed: {}" and writes nothing. Any thread;
// blocks on the lock and on file I/O.
// The log is the one of `folders`.
void append_entry(std::string_view tool, const json::Value& params, std::uint64_t response_bytes,
                  std::uint64_t duration_ms, std::string_view project,
                  const platform::UserFolders& folders);

// This process's session id, a UUID v4 created on first use; a child made by fork() gets its
// own. The reference stays valid for the life of the process. Any thread.
const std::string& session_id();

}  // namespace korvel::audit
