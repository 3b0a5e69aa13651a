#include "core/paths/paths.hpp"
#include "core/project/cleanup.hpp"

#include <chrono>
#include <string>
#include <system_error>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/sqlite.hpp"
#include "base/text.hpp"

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

constexpr std::size_t kCopyChunk = 64 * 1024;

// Copies the project's own file `from` to its own file `to` byte for byte, streamed: `to` holds
// the old copy or the new one, never a part, and neither name is followed as a link.
void copy_replacing(const fs::path& from, const fs::path& to) {
  try {
    files::RegularReader reader(from, files::Links::refuse);
    files::replace_own_file_streamed(
        to,
        [&](const files::ByteSink& sink) {
          char buffer[kCopyChunk];
          while (const std::size_t n = reader.read(buffer, sizeof buffer)) sink({buffer, n});
        },
        {.mode = 0644, .contexts = {}});
  } catch (const ContextError& error) {
    throw ContextError("Failed to copy " + text::path_text(from) + " to " + text::path_text(to) +
                       ": " + error.message());
  }
}

// ---- the focus log as a stream of entries ------------------------------------------------------

// The log does not read as a focus list; rotation leaves it alone.
struct NotAFocusList {};
// Writing the rotated log failed.
struct SaveFailed {
  ContextError error;
};

[[noreturn]] void not_a_focus_list() { throw NotAFocusList{}; }

// The rotated log in the file form of intent::serialize_log, written as its entries come.
class RotatedWriter {
 public:
  RotatedWriter(const files::ByteSink& sink, const std::string& updated_at) : sink_(sink) {
    const std::string empty = intent::serialize_log({.updated_at = updated_at, .entries = {}});
    const std::size_t list = empty.rfind("[]");
    head_ = empty.substr(0, list + 1);
    tail_ = empty.substr(list + 2);
    put(head_);
  }
  void entry(const intent::FocusEntry& entry) {
    std::string text = any_ ? ",\n" : "\n";
    const std::string pretty = json::write_pretty(json::encode(entry));
    for (const std::string_view line : text::lines(pretty)) {
      if (text.back() != '\n') text += '\n';
      text += "    ";
      text += line;
    }
    any_ = true;
    put(text);
  }
  void finish() { put((any_ ? "\n  ]" : "]") + tail_); }

 private:
  void put(std::string_view bytes) {
    try {
      sink_(bytes);
    } catch (ContextError& error) {
      throw SaveFailed{std::move(error)};
    }
  }
  const files::ByteSink& sink_;
  std::string head_;
  std::string tail_;
  bool any_ = false;
};

// Reads the entries array of the log, handing on those rotation keeps.
void stream_entries(json::StreamReader& in, SystemTime cutoff, RotatedWriter& out) {
  in.begin_array();
  while (in.next_element()) {
    const auto entry = in.read<intent::FocusEntry>();
    if (kept(entry, cutoff)) out.entry(entry);
  }
}

// Reads the whole log as intent::load_log would (an IntentLog object, or the array of its two
// members), streaming its entries through `out`. Throws ContextError where the strict reader
// would fail, NotAFocusList where the log's form is not a focus list.
void stream_focus_log(json::StreamReader& in, SystemTime cutoff, RotatedWriter& out) {
  if (in.peek() == '{') {
    bool updated_at = false;
    bool entries = false;
    in.begin_object();
    while (const auto key = in.next_member()) {
      if (*key == "entries") {
        if (entries) not_a_focus_list();  // a member given twice
        entries = true;
        stream_entries(in, cutoff, out);
      } else if (*key == "updated_at") {
        if (updated_at) not_a_focus_list();
        updated_at = true;
        (void)in.read<std::string>();
      } else {
        (void)in.next_value();  // ignored, as the reader ignores members it does not declare
      }
    }
    if (!updated_at || !entries) not_a_focus_list();
  } else {
    in.begin_array();
    if (!in.next_element()) not_a_focus_list();
    (void)in.read<std::string>();
    if (!in.next_element()) not_a_focus_list();
    stream_entries(in, cutoff, out);
    if (in.next_element()) not_a_focus_list();  // one member too many
  }
  in.finish();
}

}  // namespace

void vacuum_database(const fs::path& path) {
  std::error_code error;
  const bool present = fs::exists(path, error);
  // A path that cannot be inspected is not "missing": opening it reports why.
  if (!error && !present) return;
  sqlite::Database db =
      sqlite::Database::open(path, {.create_if_missing = false, .busy_timeout = kBusyTimeout});
  db.compact();
}

fs::path old_intent_log_path(const fs::path& root) {
  return paths::korvel_dir(root) / "intent_log.old.json";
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
  const fs::path log = intent::intent_log_path(root);
  copy_replacing(log, old_intent_log_path(root));
  const SystemTime now = clock.now();
  const std::string updated_at = rfc3339::format(now, rfc3339::Offset::PlusZero);
  try {
    files::replace_own_file_streamed(
        log,
        [&](const files::ByteSink& sink) {
          RotatedWriter out(sink, updated_at);
          try {
            files::RegularReader reader(log, files::Links::refuse);
            json::StreamReader in(
                [&](char* buffer, std::size_t size) { return reader.read(buffer, size); },
                files::kMaxDocumentBytes);
            stream_focus_log(in, now - kFocusRetention, out);
          } catch (const ContextError&) {
            not_a_focus_list();  // the log cannot be read
          }
          out.finish();
        },
        {.mode = 0644, .contexts = {}});
  } catch (const NotAFocusList&) {
    return false;
  } catch (SaveFailed& failed) {
    throw std::move(failed.error);
  }
  return true;
}

}  // namespace korvel::cleanup
