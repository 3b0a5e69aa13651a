#include "portal/audit_view.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/error.hpp"
#include "base/text.hpp"

namespace korvel::portal_api {

namespace {

// Opens `path` for reading when it is a regular file; -1 otherwise. `size` is its size now.
int open_regular(const fs::path& path, std::uint64_t& size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return -1;
  }
  size = static_cast<std::uint64_t>(info.st_size);
  return fd;
}

// Reads exactly `length` bytes at `offset` into `out`; false on an error or an early end (the
// file shrank since it was opened).
bool read_exact(int fd, std::uint64_t offset, std::size_t length, std::string& out) {
  out.resize(length);
  std::size_t done = 0;
  while (done < length) {
    const ssize_t got = ::pread(fd, out.data() + done, length - done,
                                static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

// One pass over [0, size): checks the bytes are UTF-8 throughout (a sequence may span chunks)
// and counts the lines. None when a byte is not UTF-8 or a read fails.
std::optional<std::uint64_t> scan_lines(int fd, std::uint64_t size, std::size_t chunk_bytes) {
  chunk_bytes = std::max<std::size_t>(chunk_bytes, 1);
  std::string window;  // the unfinished sequence of the chunk before, then this chunk
  std::string chunk;
  std::uint64_t newlines = 0;
  char last = '\n';
  for (std::uint64_t offset = 0; offset < size;) {
    const std::size_t length =
        static_cast<std::size_t>(std::min<std::uint64_t>(chunk_bytes, size - offset));
    if (!read_exact(fd, offset, length, chunk)) return std::nullopt;
    offset += length;
    const bool at_end = offset == size;
    newlines += static_cast<std::uint64_t>(std::count(chunk.begin(), chunk.end(), '\n'));
    last = chunk.back();
    window += chunk;
    std::size_t pos = 0;
    std::string carry;
    while (pos < window.size()) {
      // Runs of ASCII, eight bytes at a time.
      while (pos + sizeof(std::uint64_t) <= window.size()) {
        std::uint64_t word = 0;
        std::memcpy(&word, window.data() + pos, sizeof word);
        if ((word & kHighBits) != 0) break;
        pos += sizeof word;
      }
      if (pos == window.size()) break;
      if (static_cast<unsigned char>(window[pos]) < 0x80) {
        ++pos;
        continue;
      }
      const std::size_t n = text::utf8_sequence_length(window, pos);
      if (n > 0) {
        pos += n;
        continue;
      }
      // Possibly a sequence that the next chunk completes; checked again with it.
      if (!at_end && window.size() - pos < 4) {
        carry = window.substr(pos);
        break;
      }
      return std::nullopt;
    }
    window = std::move(carry);
  }
  return newlines + (size > 0 && last != '\n' ? 1 : 0);
}

enum Field : std::size_t { Id, Timestamp, Tool, SessionId, ProjectPath, Duration, Previous, Hash };
constexpr std::size_t kFieldCount = 8;

std::optional<std::size_t> field_of(std::string_view key) {
  static constexpr std::array<std::string_view, kFieldCount> kNames = {
      "id", "timestamp", "tool", "session_id", "project_path", "duration_ms", "previous_hash",
      "hash"};
  if (key == "project") return ProjectPath;
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    if (kNames[i] == key) return i;
  }
  return std::nullopt;
}

void set_field(AuditEntry& entry, std::size_t field, const json::Node& value,
               const json::DecodeContext& ctx) {
  if (field == Duration) {
    entry.duration_ms = json::Codec<std::uint64_t>::decode(value, ctx);
    return;
  }
  std::string text = json::Codec<std::string>::decode(value, ctx);
  switch (field) {
    case Id: entry.id = std::move(text); break;
    case Timestamp: entry.timestamp = std::move(text); break;
    case Tool: entry.tool = std::move(text); break;
    case SessionId: entry.session_id = std::move(text); break;
    case ProjectPath: entry.project = std::move(text); break;
    case Previous: entry.previous_hash = std::move(text); break;
    default: entry.hash = std::move(text); break;
  }
}

}  // namespace

std::optional<AuditEntry> read_audit_line(std::string_view line) {
  try {
    const json::Node node = json::parse_node(line);
    const json::DecodeContext ctx(line);
    AuditEntry entry;
    if (node.kind == json::Node::Kind::Object) {
      std::array<bool, kFieldCount> seen{};
      for (const auto& [key, value] : node.members) {
        const auto field = field_of(key);
        if (!field) continue;
        if (seen[*field]) return std::nullopt;
        seen[*field] = true;
        set_field(entry, *field, value, ctx);
      }
      if (!std::all_of(seen.begin(), seen.end(), [](bool s) { return s; })) return std::nullopt;
      return entry;
    }
    if (node.kind == json::Node::Kind::Array && node.items.size() == kFieldCount) {
      for (std::size_t i = 0; i < kFieldCount; ++i) set_field(entry, i, node.items[i], ctx);
      return entry;
    }
    return std::nullopt;
  } catch (const ContextError&) {
    return std::nullopt;
  }
}

json::Ordered audit_view_json(const AuditEntry& entry) {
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

std::uint64_t count_audit_lines(const fs::path& path, std::size_t chunk_bytes) {
  std::uint64_t size = 0;
  const int fd = open_regular(path, size);
  if (fd < 0) return 0;
  const auto lines = scan_lines(fd, size, chunk_bytes);
  ::close(fd);
  return lines.value_or(0);
}

AuditWalk::AuditWalk(const fs::path& path, std::uint32_t limit, std::size_t chunk_bytes)
    : chunk_bytes_(std::max<std::size_t>(chunk_bytes, 1)), allowance_(limit) {
  std::uint64_t size = 0;
  fd_ = open_regular(path, size);
  if (fd_ < 0 || limit == 0 || size == 0) return;
  if (!scan_lines(fd_, size, chunk_bytes_)) return;
  std::string last;
  if (!read_exact(fd_, size - 1, 1, last)) {
    failed_ = true;
    return;
  }
  // A final "\n" ends the last line and starts no new one.
  last_open_ = last[0] != '\n';
  cursor_ = last_open_ ? size : size - 1;
  has_more_ = true;
}

AuditWalk::~AuditWalk() {
  if (fd_ >= 0) ::close(fd_);
}

bool AuditWalk::load_before(std::uint64_t end) {
  const std::uint64_t start = end > chunk_bytes_ ? end - chunk_bytes_ : 0;
  buffer_start_ = start;
  if (read_exact(fd_, start, static_cast<std::size_t>(end - start), buffer_)) return true;
  buffer_.clear();
  return false;
}

std::optional<std::string> AuditWalk::previous_line() {
  if (!has_more_) return std::nullopt;
  const auto fail = [this]() -> std::optional<std::string> {
    failed_ = true;
    has_more_ = false;
    return std::nullopt;
  };
  // Find where the line starts, a chunk at a time, then read it in one piece: a line longer
  // than a chunk is held once, not once per chunk and again joined.
  const std::uint64_t end = cursor_;
  std::uint64_t start = 0;
  for (std::uint64_t scan = end; scan > 0;) {
    const bool buffered = buffer_start_ < scan && scan <= buffer_start_ + buffer_.size();
    if (!buffered && !load_before(scan)) return fail();
    const auto local_end = static_cast<std::size_t>(scan - buffer_start_);
    const std::size_t newline = std::string_view(buffer_).substr(0, local_end).rfind('\n');
    if (newline != std::string_view::npos) {
      start = buffer_start_ + newline + 1;
      break;
    }
    scan = buffer_start_;
  }
  if (start == 0) {
    has_more_ = false;  // the line starts the file
  } else {
    cursor_ = start - 1;
  }
  std::string line;
  if (start >= buffer_start_ && end <= buffer_start_ + buffer_.size()) {
    line = buffer_.substr(static_cast<std::size_t>(start - buffer_start_),
                          static_cast<std::size_t>(end - start));
  } else if (!read_exact(fd_, start, static_cast<std::size_t>(end - start), line)) {
    return fail();
  }
  // A line ended by "\n" loses one "\r" before it; the file's unended last line keeps it.
  if (!last_open_ && !line.empty() && line.back() == '\r') line.pop_back();
  last_open_ = false;
  return line;
}

std::optional<AuditEntry> AuditWalk::next() {
  while (allowance_ > 0) {
    const auto line = previous_line();
    if (!line) return std::nullopt;
    --allowance_;
    if (auto entry = read_audit_line(*line)) return entry;
  }
  return std::nullopt;
}

std::optional<AuditEntry> next_audit_entry(AuditWalk& walk) { return walk.next(); }

}  // namespace korvel::portal_api
