#pragma once
// The portal's reading of the audit log: a count of its lines and a walk over its newest
// entries, each reading the file in bounded chunks up to the size it had when opened, so memory
// stays bounded by the chunk size and the lines taken, whatever the size of the log.
//
// The log is read only when it is a regular file (opened without blocking, so a FIFO in its
// place is never waited on) that can be opened and read and is valid UTF-8 throughout; anything
// else reads as an empty log. Lines are split at "\n" (one "\r" before it removed); a final "\n"
// starts no new line, and empty lines in the middle are lines.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.hpp"

namespace korvel::portal_api {

namespace fs = std::filesystem;

inline constexpr std::size_t kAuditChunkBytes = 64 * 1024;

// The eight-field view of one audit-log line.
struct AuditEntry {
  std::string id;
  std::string timestamp;
  std::string tool;
  std::string session_id;
  std::string project_path;
  std::uint64_t duration_ms = 0;
  std::string previous_hash;
  std::string hash;

  static constexpr std::string_view json_name = "AuditEntry";
  static auto json_fields() {
    return std::make_tuple(json::field("id", &AuditEntry::id),
                           json::field("timestamp", &AuditEntry::timestamp),
                           json::field("tool", &AuditEntry::tool),
                           json::field("session_id", &AuditEntry::session_id),
                           json::field("project_path", &AuditEntry::project_path),
                           json::field("duration_ms", &AuditEntry::duration_ms),
                           json::field("previous_hash", &AuditEntry::previous_hash),
                           json::field("hash", &AuditEntry::hash));
  }
  friend bool operator==(const AuditEntry&, const AuditEntry&) = default;
};

// Reads one line strictly: a JSON object (or an array of the eight values in order) with nothing
// but white space after it; all eight keys required, `project` accepted for `project_path` (both
// at once is a duplicate), other keys ignored, `duration_ms` a non-negative integer and the rest
// texts (null fails). None when the line does not read.
std::optional<AuditEntry> read_audit_line(std::string_view line);

// The number of lines of the log at `path`; 0 when it is missing, unreadable or not UTF-8.
std::uint64_t count_audit_lines(const fs::path& path, std::size_t chunk_bytes = kAuditChunkBytes);

// Walks the log from its last line to its first, at most `limit` lines. Opening checks the whole
// file is UTF-8 (else the walk is empty); each step then reads backwards in chunks.
class AuditWalk {
 public:
  AuditWalk(const fs::path& path, std::uint32_t limit, std::size_t chunk_bytes = kAuditChunkBytes);
  ~AuditWalk();
  AuditWalk(const AuditWalk&) = delete;
  AuditWalk& operator=(const AuditWalk&) = delete;

  // The next line (newest first) that reads as an entry, each line tried using up one of the
  // allowance; none once the allowance or the lines run out, or a read fails.
  std::optional<AuditEntry> next();
  // True once a read failed mid-walk: the log then counts as unreadable.
  bool failed() const { return failed_; }

 private:
  std::optional<std::string> previous_line();
  bool load_before(std::uint64_t end);

  int fd_ = -1;
  std::size_t chunk_bytes_;
  std::uint32_t allowance_ = 0;
  bool has_more_ = false;      // lines remain before `cursor_`
  bool last_open_ = false;     // the next line walked is the file's last and had no "\n"
  std::uint64_t cursor_ = 0;   // the unwalked region is [0, cursor_)
  std::string buffer_;         // bytes of the file at [buffer_start_, buffer_start_ + size)
  std::uint64_t buffer_start_ = 0;
  bool failed_ = false;
};

// One step of the audit view: the next entry of `walk`, or none when it is done.
std::optional<AuditEntry> next_audit_entry(AuditWalk& walk);

}  // namespace korvel::portal_api
