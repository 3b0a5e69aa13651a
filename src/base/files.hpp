#pragma once
// File reads and writes with OS errors as ContextError, atomic replacement of files, and
// advisory locks.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace korvel::files {

namespace fs = std::filesystem;

// The whole file as bytes. Throws ContextError with the OS error ("... (os error 2)").
std::string read(const fs::path& path);
// The whole file, which must be valid UTF-8 ("stream did not contain valid UTF-8").
std::string read_utf8(const fs::path& path);

// How `read_regular` treats a symbolic link at `path` itself.
enum class Links { follow, refuse };

// Reads a file the system keeps or indexes, which must be a regular file of at most
// `max_bytes` bytes. The open never blocks (a FIFO at `path` is refused, not waited on), a
// device, socket or folder is refused ("Not a regular file"), and a file over the bound is
// refused ("File is larger than N bytes") without reading more than the bound plus one byte,
// even when it grows while being read. With Links::refuse a symbolic link at `path` is refused
// ("Is a symbolic link"); with Links::follow it is followed and its target must pass the same
// checks. Throws ContextError; the OS error of a failed open keeps its "(os error N)" form.
std::string read_regular(const fs::path& path, std::size_t max_bytes,
                         Links links = Links::follow);
// `read_regular`, and the bytes must be valid UTF-8 ("stream did not contain valid UTF-8").
std::string read_regular_utf8(const fs::path& path, std::size_t max_bytes,
                              Links links = Links::follow);

// Bounds for files the system owns, by kind.
inline constexpr std::size_t kMaxSettingsBytes = 1u << 20;   // Korvel.toml, small JSON records
inline constexpr std::size_t kMaxDocumentBytes = 16u << 20;  // manifests, logs, documents
// Writes all of `bytes` to the open descriptor `fd`, retrying short and interrupted writes.
// Throws ContextError with the OS error.
void write_all(int fd, std::string_view bytes);
// Creates or truncates `path` and writes `bytes`.
void write(const fs::path& path, std::string_view bytes, unsigned mode = 0644);

// A temporary path beside `target`, unique to this process and call:
// "<name>.<pid>.<n>.tmp" in the same folder.
fs::path unique_temp_path(const fs::path& target);
// Writes `bytes` to a unique temporary file beside `target`, flushes it to disk and renames it
// over `target`, so readers see the old or the new content, never a part. On failure the
// temporary file is removed and the target is untouched. Errors carry the context
// "Failed to write temporary file: {}" or "Failed to rename {} into place".
void write_atomic(const fs::path& target, std::string_view bytes, unsigned mode = 0644);
void rename(const fs::path& from, const fs::path& to);

// Sequential reader over a file descriptor.
class Reader {
 public:
  explicit Reader(const fs::path& path);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  // Returns 0 at the end of the file.
  std::size_t read(char* buffer, std::size_t size);

 private:
  int fd_ = -1;
};

// An exclusive advisory lock (flock) on `lock_path`, created if missing, held until destroyed.
// Blocks until the lock is granted.
class FileLock {
 public:
  explicit FileLock(const fs::path& lock_path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace korvel::files
