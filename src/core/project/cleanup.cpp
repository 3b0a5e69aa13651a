#include "core/project/cleanup.hpp"

#include <chrono>
#include <string>
#include <system_error>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/sqlite.hpp"
#include "base/text.hpp"
#include "core/project/utils.hpp"

namespace korvel::cleanup {

namespace {

constexpr std::chrono::milliseconds kBusyTimeout{1500};

bool kept(const intent::FocusEntry& entry, SystemTime cutoff) {
  try {
    return rfc3339::parse(entry.last_modified) >= cutoff;
  } catch (const ContextError&) {
    return true;  // a time that cannot be read is not known to be old
  }
}

// Copies `from` to `to` byte for byte through a temporary file beside `to` and a rename, so that
// `to` holds the old copy or the new one, never a part.
void copy_replacing(const fs::path& from, const fs::path& to) {
  const fs::path temp = files::unique_temp_path(to);
  std::error_code error;
  fs::copy_file(from, temp, fs::copy_options::overwrite_existing, error);
  if (!error) fs::rename(temp, to, error);
  if (error) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    throw ContextError("Failed to copy " + text::path_text(from) + " to " + text::path_text(to) +
                       ": " + ContextError::from_error_code(error).message());
  }
}

}  // namespace

void vacuum_database(const fs::path& path) {
  std::error_code error;
  const bool present = fs::exists(path, error);
  // A path that cannot be inspected is not "missing": opening it reports why.
  if (!error && !present) return;
  sqlite::Database db =
      sqlite::Database::open(path, {.create_if_missing = false, .busy_timeout = kBusyTimeout});
  db.exec("VACUUM;");
  db.exec("ANALYZE;");
}

fs::path old_intent_log_path(const fs::path& root) {
  return utils::korvel_dir(root) / "intent_log.old.json";
}

std::optional<std::size_t> next_recent_focus_entry(const std::vector<intent::FocusEntry>& entries,
                                                   std::size_t from, SystemTime cutoff) {
  for (std::size_t i = from; i < entries.size(); ++i) {
    if (kept(entries[i], cutoff)) return i;
  }
  return std::nullopt;
}

std::vector<intent::FocusEntry> recent_focus_entries(const std::vector<intent::FocusEntry>& entries,
                                                     SystemTime cutoff) {
  std::vector<intent::FocusEntry> recent;
  for (auto at = next_recent_focus_entry(entries, 0, cutoff); at;
       at = next_recent_focus_entry(entries, *at + 1, cutoff)) {
    recent.push_back(entries[*at]);
  }
  return recent;
}

std::optional<std::uintmax_t> oversized_intent_log(const fs::path& root) {
  const fs::path path = intent::intent_log_path(root);
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (status.type() == fs::file_type::not_found) return std::nullopt;
  if (error) throw ContextError::from_error_code(error);
  const std::uintmax_t size = fs::file_size(path, error);
  if (error) throw ContextError::from_error_code(error);
  if (size <= kMaxIntentLogBytes) return std::nullopt;
  return size;
}

bool rotate_intent_log(const fs::path& root, const Clock& clock) {
  copy_replacing(intent::intent_log_path(root), old_intent_log_path(root));
  const std::optional<intent::IntentLog> log = intent::load_log(root);
  if (!log) return false;
  const SystemTime now = clock.now();
  intent::IntentLog rotated{
      .updated_at = rfc3339::format(now, rfc3339::Offset::PlusZero),
      .entries = recent_focus_entries(log->entries, now - kFocusRetention)};
  intent::save_log(root, rotated);
  return true;
}

}  // namespace korvel::cleanup
