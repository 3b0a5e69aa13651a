#pragma once
// The portal's reading of the audit log, through the audit module's own line reader: a count of
// its lines and a walk over its newest entries from the end of the file. Memory holds one block
// and the lines taken, whatever the size of the log; the walk reads only as far back as the
// lines it takes.
//
// The log is read only when it is a regular file and not a symbolic link (opened without
// blocking, so a FIFO in its place is never waited on) that can be opened and read; anything
// else reads as an empty log. Lines are those of `audit::LogLines`: split at "\n", a final "\n"
// starts no new line, and empty lines in the middle are lines. A line is an entry when
// `audit::read_entry` takes it (a line that is not UTF-8 is not one).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/json.hpp"
#include "core/user/audit.hpp"

namespace korvel::audit_view {

namespace fs = std::filesystem;

using audit::AuditEntry;

// The dashboard's JSON of one entry: id, timestamp, tool, session_id, project_path (the entry's
// project), duration_ms, previous_hash, hash, in that order; params and response_bytes are not
// shown.
json::Ordered entry_json(const AuditEntry& entry);

// The number of lines of the log at `path` (`audit::count_lines`); 0 when it is missing or
// cannot be read.
std::uint64_t count_audit_lines(const fs::path& path,
                                std::size_t block_bytes = audit::kReadBlockBytes);

// Walks the log from its last line to its first, at most `limit` lines.
class AuditWalk {
 public:
  AuditWalk(const fs::path& path, std::uint32_t limit,
            std::size_t block_bytes = audit::kReadBlockBytes);

  // The next line (newest first) that reads as an entry, each line tried using up one of the
  // allowance; none once the allowance or the lines run out, or a read fails.
  std::optional<AuditEntry> next();
  // True once the log could not be opened or a read failed: the log then counts as unreadable.
  bool failed() const { return failed_; }

 private:
  std::optional<audit::LogLines> lines_;
  std::uint32_t allowance_ = 0;
  bool failed_ = false;
};

// One step of the audit view: the next entry of `walk`, or none when it is done.
std::optional<AuditEntry> next_audit_entry(AuditWalk& walk);

}  // namespace korvel::audit_view
