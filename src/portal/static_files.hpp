#pragma once
// The dashboard's static files: finding the file a request names inside the static root and
// reading it piece by piece. Blocking file-system calls: the server runs them on the blocking
// pool.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::portal_api {

namespace fs = std::filesystem;

// One open regular file of the static root.
class StaticFile {
 public:
  StaticFile(int fd, std::uint64_t size, std::string_view content_type);
  ~StaticFile();
  StaticFile(const StaticFile&) = delete;
  StaticFile& operator=(const StaticFile&) = delete;

  std::uint64_t size() const { return size_; }
  const std::string& content_type() const { return content_type_; }
  // The next at most `max_bytes` bytes; empty at the end of the file. Throws ContextError with
  // the OS error when reading fails.
  std::string read_next(std::size_t max_bytes);

 private:
  int fd_;
  std::uint64_t size_;
  std::string content_type_;
};

// Opens the file that `segments` (decoded, relative to `root`) name, or the `index.html` of the
// folder they name. None (a 404) when there is no such file, when its real path (links resolved)
// lies outside the real path of `root`, or when it is not a regular file (folders without an
// index, FIFOs, devices, sockets). Opening never blocks, whatever the file is.
std::unique_ptr<StaticFile> open_static_file(const fs::path& root,
                                             const std::vector<std::string>& segments);

}  // namespace korvel::portal_api
