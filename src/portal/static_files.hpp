#pragma once
// The dashboard's static files: finding the file a request names, either among the pages built
// into the executable (portal/ at build time) or inside a folder, and reading it piece by piece.
// Blocking file-system calls: the server runs them on the blocking pool.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::static_files {

namespace fs = std::filesystem;

// One open regular file of the static root, or one built-in page.
class StaticFile {
 public:
  StaticFile(int fd, std::uint64_t size, std::string_view content_type);
  // A built-in page: `bytes` lives as long as the process.
  StaticFile(std::string_view bytes, std::string_view content_type);
  ~StaticFile();
  StaticFile(const StaticFile&) = delete;
  StaticFile& operator=(const StaticFile&) = delete;

  std::uint64_t size() const { return size_; }
  const std::string& content_type() const { return content_type_; }
  // The next at most `max_bytes` bytes; empty at the end of the file. Throws ContextError with
  // the OS error when reading fails.
  std::string read_next(std::size_t max_bytes);

 private:
  int fd_ = -1;
  std::string_view bytes_;  // a built-in page's bytes not read yet
  std::uint64_t size_;
  std::string content_type_;
};

// One page built into the executable: its path below portal/ ("app.js", "img/logo.svg").
struct EmbeddedPage {
  std::string_view name;
  std::string_view bytes;
};
// Every built-in page, by ascending name.
std::span<const EmbeddedPage> embedded_pages();

// Opens the file that `segments` (decoded, relative to `root`) name, or the `index.html` of the
// folder they name. An empty `root` means the built-in pages, where a folder is any name prefix
// ending at a "/". None (a 404) when there is no such file, when its real path (links resolved)
// lies outside the real path of `root`, or when it is not a regular file (folders without an
// index, FIFOs, devices, sockets). Opening never blocks, whatever the file is.
std::unique_ptr<StaticFile> open_static_file(const fs::path& root,
                                             const std::vector<std::string>& segments);

// The static root the dashboard is served from: the folder the KORVEL_PORTAL_DIR `setting` names
// (a relative one taken from `cwd`, or from the process's folder when that is unknown), or, when
// the setting is unset or empty, the empty path of the built-in pages. Nothing is checked: a
// folder that does not exist serves 404s.
fs::path static_root_from_setting(const std::optional<std::string>& setting,
                                  const std::optional<fs::path>& cwd);

}  // namespace korvel::static_files
