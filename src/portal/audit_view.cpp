#include "portal/audit_view.hpp"

#include <exception>

namespace korvel::audit_view {

namespace fs = std::filesystem;

json::Ordered entry_json(const AuditEntry& entry) {
  json::Ordered view = json::Ordered::object();
  view["id"] = entry.id;
  view["timestamp"] = entry.timestamp;
  view["tool"] = entry.tool;
  view["session_id"] = entry.session_id;
  view["project_path"] = entry.project;
  view["duration_ms"] = entry.duration_ms;
  view["previous_hash"] = entry.previous_hash;
  view["hash"] = entry.hash;
  return view;
}

std::uint64_t count_audit_lines(const fs::path& path, std::size_t block_bytes) {
  try {
    return audit::count_lines(path, block_bytes);
  } catch (const std::exception&) {
    return 0;  // missing or unreadable: an empty log
  }
}

AuditWalk::AuditWalk(const fs::path& path, std::uint32_t limit, std::size_t block_bytes)
    : allowance_(limit) {
  if (limit == 0) return;
  try {
    lines_.emplace(path, block_bytes);
  } catch (const std::exception&) {
    failed_ = true;
  }
}

std::optional<AuditEntry> AuditWalk::next() {
  if (!lines_) return std::nullopt;
  try {
    while (allowance_ > 0) {
      const auto line = lines_->previous();
      if (!line) return std::nullopt;
      --allowance_;
      if (auto entry = audit::read_entry(*line)) return entry;
    }
  } catch (const std::exception&) {
    failed_ = true;
    lines_.reset();
  }
  return std::nullopt;
}

std::optional<AuditEntry> next_audit_entry(AuditWalk& walk) { return walk.next(); }

}  // namespace korvel::audit_view
