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

constexpr std::size_t kReadChunk = 64 * 1024;

// Copies the project's own file `from` to its own file `to` byte for byte, streamed: `to` holds
// the old copy or the new one, never a part, and neither name is followed as a link.
void copy_replacing(const fs::path& from, const fs::path& to) {
  try {
    files::RegularReader reader(from, files::Links::refuse);
    files::replace_own_file_streamed(
        to,
        [&](const files::ByteSink& sink) {
          char buffer[kReadChunk];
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

// The bytes of the log one at a time, read in chunks.
class Input {
 public:
  explicit Input(files::RegularReader& reader) : reader_(reader) {}

  // The next byte without taking it; -1 at the end.
  int peek() {
    if (pos_ == end_) {
      pos_ = 0;
      end_ = reader_.read(buffer_, sizeof buffer_);
    }
    return pos_ == end_ ? -1 : static_cast<unsigned char>(buffer_[pos_]);
  }
  int take() {
    const int c = peek();
    if (c >= 0) ++pos_;
    return c;
  }
  void skip_whitespace() {
    for (int c = peek(); c == ' ' || c == '\t' || c == '\n' || c == '\r'; c = peek()) ++pos_;
  }
  void expect(char c) {
    if (take() != c) not_a_focus_list();
  }
  // The bytes read and not yet taken (refilled when none are left); empty at the end.
  std::string_view available() {
    peek();
    return {buffer_ + pos_, end_ - pos_};
  }
  void advance(std::size_t count) { pos_ += count; }

 private:
  files::RegularReader& reader_;
  char buffer_[kReadChunk];
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

// The bytes of the next JSON value, inside `enclosing` containers, for the strict reader to check
// (this scan only finds where the value ends). Containers nest at most json::kMaxDepth deep from
// the top of the log, and no value may exceed files::kMaxDocumentBytes.
std::string take_value(Input& in, std::size_t enclosing) {
  std::string value;
  const auto put = [&](int c) {
    if (value.size() >= files::kMaxDocumentBytes) not_a_focus_list();
    value.push_back(static_cast<char>(c));
  };
  // The rest of a string after its opening quote, a run of plain bytes at a time.
  const auto put_string_rest = [&] {
    while (true) {
      const std::string_view chunk = in.available();
      if (chunk.empty()) not_a_focus_list();
      const std::size_t stop = chunk.find_first_of("\"\\");
      const std::size_t run = stop == std::string_view::npos ? chunk.size() : stop + 1;
      if (value.size() + run > files::kMaxDocumentBytes) not_a_focus_list();
      value.append(chunk.substr(0, run));
      in.advance(run);
      if (stop == std::string_view::npos) continue;
      if (chunk[stop] == '"') return;
      const int escaped = in.take();
      if (escaped < 0) not_a_focus_list();
      put(escaped);
    }
  };
  const int first = in.peek();
  if (first < 0) not_a_focus_list();
  if (first != '{' && first != '[' && first != '"') {
    for (int c = in.peek(); c >= 0 && c != ',' && c != ']' && c != '}' && c != ' ' && c != '\t' &&
                            c != '\n' && c != '\r';
         c = in.peek()) {
      put(in.take());
    }
    return value;
  }
  std::size_t open = 0;
  do {
    const int c = in.take();
    if (c < 0) not_a_focus_list();
    put(c);
    if (c == '"') {
      put_string_rest();
    } else if (c == '{' || c == '[') {
      if (enclosing + ++open > json::kMaxDepth) not_a_focus_list();
    } else if (c == '}' || c == ']') {
      if (open == 0) not_a_focus_list();
      --open;
    }
  } while (open > 0);
  return value;
}

// Decodes one value with the strict reader; any fault of it makes the log unreadable.
template <class T>
T decoded(const std::string& value) {
  try {
    return json::decode<T>(value);
  } catch (const std::exception&) {
    not_a_focus_list();
  }
}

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
void stream_entries(Input& in, SystemTime cutoff, RotatedWriter& out) {
  in.expect('[');
  in.skip_whitespace();
  if (in.peek() == ']') {
    in.take();
    return;
  }
  while (true) {
    const auto entry = decoded<intent::FocusEntry>(take_value(in, 2));
    if (kept(entry, cutoff)) out.entry(entry);
    in.skip_whitespace();
    const int c = in.take();
    if (c == ']') return;
    if (c != ',') not_a_focus_list();
    in.skip_whitespace();
    if (in.peek() == ']') not_a_focus_list();  // trailing comma
  }
}

// Reads the whole log as intent::load_log would (an IntentLog object, or the array of its two
// members), streaming its entries through `out`.
void stream_focus_log(Input& in, SystemTime cutoff, RotatedWriter& out) {
  in.skip_whitespace();
  const int first = in.take();
  if (first == '{') {
    bool updated_at = false;
    bool entries = false;
    in.skip_whitespace();
    if (in.peek() != '}') {
      while (true) {
        if (in.peek() != '"') not_a_focus_list();
        const auto key = decoded<std::string>(take_value(in, 1));
        in.skip_whitespace();
        in.expect(':');
        in.skip_whitespace();
        if (key == "entries") {
          if (entries) not_a_focus_list();  // a member given twice
          entries = true;
          stream_entries(in, cutoff, out);
        } else if (key == "updated_at") {
          if (updated_at) not_a_focus_list();
          updated_at = true;
          (void)decoded<std::string>(take_value(in, 1));
        } else {
          // Ignored, as the reader ignores members it does not declare; it must still be JSON.
          try {
            (void)json::parse_node(take_value(in, 1));
          } catch (const ContextError&) {
            not_a_focus_list();
          }
        }
        in.skip_whitespace();
        const int c = in.take();
        if (c == '}') break;
        if (c != ',') not_a_focus_list();
        in.skip_whitespace();
        if (in.peek() == '}') not_a_focus_list();  // trailing comma
      }
    } else {
      in.take();
    }
    if (!updated_at || !entries) not_a_focus_list();
  } else if (first == '[') {
    in.skip_whitespace();
    (void)decoded<std::string>(take_value(in, 1));
    in.skip_whitespace();
    in.expect(',');
    in.skip_whitespace();
    stream_entries(in, cutoff, out);
    in.skip_whitespace();
    in.expect(']');  // anything more is one member too many
  } else {
    not_a_focus_list();
  }
  in.skip_whitespace();
  if (in.peek() >= 0) not_a_focus_list();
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
            Input in(reader);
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
