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

#include "base/json.hpp"
#include "core/user/audit.hpp"

namespace korvel::portal_api {

namespace fs = std::filesystem;

inline constexpr std::size_t kAuditChunkBytes = 64 * 1024;

using audit::AuditEntry;

// Reads the eight members the view shows from one line, strictly: a JSON object (or an array of
// the eight values in the view's order: id, timestamp, tool, session_id, project_path,
// duration_ms, previous_hash, hash) with nothing but white space after it; all eight keys
// required, the project under `project_path` or `project` (both at once is a duplicate), other
// keys ignored, `duration_ms` a non-negative integer and the rest texts (null fails). `params`
// and `response_bytes` are left empty. None when the line does not read.
std::optional<AuditEntry> read_audit_line(std::string_view line);

// The dashboard's JSON of one entry: the eight members above in that order, the project as
// `project_path`.
json::Ordered audit_view_json(const AuditEntry& entry);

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
