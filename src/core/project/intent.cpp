#include "core/project/intent.hpp"

#include <exception>

#include "base/files.hpp"
#include "core/project/utils.hpp"

namespace korvel::intent {

namespace {

template <class Record>
std::optional<Record> load_record(const fs::path& path) {
  try {
    return json::decode<Record>(files::read_regular_utf8(path, files::kMaxDocumentBytes));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

fs::path intent_log_path(const fs::path& root) { return utils::korvel_dir(root) / "intent_log.json"; }

fs::path last_error_path(const fs::path& root) { return utils::korvel_dir(root) / "last_error.json"; }

std::optional<IntentLog> load_log(const fs::path& root) {
  return load_record<IntentLog>(intent_log_path(root));
}

std::string serialize_log(const IntentLog& log) { return json::write_pretty(json::encode(log)); }

void save_log(const fs::path& root, const IntentLog& log) {
  files::write_atomic(intent_log_path(root), serialize_log(log), 0644, {});
}

bool compare_focus_entries(const FocusEntry& a, const FocusEntry& b) {
  if (a.score != b.score) return a.score > b.score;
  return a.last_modified > b.last_modified;
}

std::string serialize_error_log(const ErrorLog& log) { return json::write_pretty(json::encode(log)); }

void save_error_log(const fs::path& root, const ErrorLog& log) {
  files::write_atomic(last_error_path(root), serialize_error_log(log), 0644, {});
}

std::optional<ErrorLog> load_error_log(const fs::path& root) {
  return load_record<ErrorLog>(last_error_path(root));
}

}  // namespace korvel::intent
