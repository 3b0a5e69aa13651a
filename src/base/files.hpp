#pragma once
// File reads and writes with OS errors as ContextError, atomic replacement of files, and
// advisory locks.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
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

// The contexts `write_atomic` puts over the OS error of a failed step, made from the temporary
// path. An empty function leaves the bare OS error.
struct AtomicContexts {
  std::function<std::string(const fs::path& temp)> write;   // creating, writing, flushing
  std::function<std::string(const fs::path& temp)> rename;  // the rename over the target
};
// "Failed to write temporary file: {}" and "Failed to rename {} into place".
AtomicContexts default_atomic_contexts();

// Replaces `target` as an ordinary write would, but so that readers see the old or the new
// content, never a part: the bytes go to a unique temporary file beside the file, are flushed to
// disk and renamed over it. A symbolic link at `target` is followed and the file it names is
// replaced; the link stays a link. An existing file keeps its permission bits (`mode` applies to
// a new file only, under the umask); a file the caller may not write is refused with the bare OS
// error ("Permission denied (os error 13)") and left as it was. On failure the temporary file is
// removed and the target is untouched.
//
// Temporaries of the same file left by writers that no longer run ("<name>.<pid>.<n>.tmp" whose
// process does not exist) are removed first; those of running writers are kept.
void write_atomic(const fs::path& target, std::string_view bytes, unsigned mode,
                  const AtomicContexts& contexts);
// `write_atomic` with the default contexts.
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

// An exclusive advisory lock (flock) on `lock_path`, held until destroyed. Blocks until the lock
// is granted. Not re-entrant: taking it again in the same process while it is held, through any
// FileLock, waits forever.
class FileLock {
 public:
  // Creates the lock file (mode 0600) when it is missing.
  explicit FileLock(const fs::path& lock_path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&&) = delete;

  // The lock when `lock_path` already exists; none when it does not (nothing is created).
  static std::optional<FileLock> if_exists(const fs::path& lock_path);

 private:
  explicit FileLock(int fd);
  static int lock_or_throw(int fd);
  int fd_ = -1;
};

}  // namespace korvel::files
