#include "portal/static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "portal/http_rules.hpp"

namespace korvel {

namespace assets {
// Defined by the source the build generates from portal/.
extern const std::size_t portal_files_count;
extern const char* const portal_files_names[];
extern const unsigned char* const portal_files_bytes[];
extern const std::size_t portal_files_sizes[];
}  // namespace assets

namespace static_files {

namespace {

constexpr std::string_view kIndexFile = "index.html";

std::optional<std::string> real_path(const fs::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string text(resolved);
  std::free(resolved);
  return text;
}

bool inside(const std::string& path, const std::string& root) {
  if (path == root) return true;
  if (root == "/") return true;
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
         path[root.size()] == '/';
}

const EmbeddedPage* find_page(std::string_view name) {
  const auto pages = embedded_pages();
  const auto at = std::lower_bound(
      pages.begin(), pages.end(), name,
      [](const EmbeddedPage& page, std::string_view wanted) { return page.name < wanted; });
  return at != pages.end() && at->name == name ? &*at : nullptr;
}

// Whether some built-in page lies below `folder` ("" is the top, which always has pages).
bool is_page_folder(const std::string& folder) {
  if (folder.empty()) return true;
  const std::string prefix = folder + "/";
  const auto pages = embedded_pages();
  const auto at = std::lower_bound(
      pages.begin(), pages.end(), prefix,
      [](const EmbeddedPage& page, const std::string& wanted) { return page.name < wanted; });
  return at != pages.end() && at->name.starts_with(prefix);
}

std::unique_ptr<StaticFile> open_embedded(const std::vector<std::string>& segments) {
  std::string name;
  for (const std::string& segment : segments) {
    if (!name.empty()) name += '/';
    name += segment;
  }
  const EmbeddedPage* page = find_page(name);
  if (page == nullptr && is_page_folder(name)) {
    name = name.empty() ? std::string(kIndexFile) : name + "/" + std::string(kIndexFile);
    page = find_page(name);
  }
  if (page == nullptr) return nullptr;
  const std::size_t slash = page->name.rfind('/');
  const std::string_view file_name =
      slash == std::string_view::npos ? page->name : page->name.substr(slash + 1);
  return std::make_unique<StaticFile>(page->bytes, http_rules::content_type_for(file_name));
}

}  // namespace

StaticFile::StaticFile(int fd, std::uint64_t size, std::string_view content_type)
    : fd_(fd), size_(size), content_type_(content_type) {}

StaticFile::StaticFile(std::string_view bytes, std::string_view content_type)
    : bytes_(bytes), size_(bytes.size()), content_type_(content_type) {}

StaticFile::~StaticFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string StaticFile::read_next(std::size_t max_bytes) {
  if (fd_ < 0) {
    const std::string_view piece = bytes_.substr(0, max_bytes);
    bytes_.remove_prefix(piece.size());
    return std::string(piece);
  }
  std::string bytes(max_bytes, '\0');
  std::size_t filled = 0;
  while (filled < max_bytes) {
    const ssize_t got = ::read(fd_, bytes.data() + filled, max_bytes - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw ContextError::from_errno(errno);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

std::span<const EmbeddedPage> embedded_pages() {
  static const std::vector<EmbeddedPage> pages = [] {
    std::vector<EmbeddedPage> all;
    for (std::size_t i = 0; i < assets::portal_files_count; ++i) {
      all.push_back({assets::portal_files_names[i],
                     std::string_view(reinterpret_cast<const char*>(assets::portal_files_bytes[i]),
                                      assets::portal_files_sizes[i])});
    }
    // The lookups below search by name; the order is made here, not trusted from the build.
    std::sort(all.begin(), all.end(),
              [](const EmbeddedPage& a, const EmbeddedPage& b) { return a.name < b.name; });
    return all;
  }();
  return pages;
}

std::unique_ptr<StaticFile> open_static_file(const fs::path& root,
                                             const std::vector<std::string>& segments) {
  if (root.empty()) return open_embedded(segments);
  const auto real_root = real_path(root);
  if (!real_root) return nullptr;
  fs::path candidate = root;
  for (const std::string& segment : segments) candidate /= segment;
  auto target = real_path(candidate);
  if (!target || !inside(*target, *real_root)) return nullptr;
  std::string_view name = segments.empty() ? std::string_view() : std::string_view(segments.back());

  struct stat info {};
  if (::stat(target->c_str(), &info) != 0) return nullptr;
  if (S_ISDIR(info.st_mode)) {
    target = real_path(fs::path(*target) / kIndexFile);
    if (!target || !inside(*target, *real_root)) return nullptr;
    name = kIndexFile;
  }

  // Non-blocking, so that a FIFO is refused below instead of waiting for a writer; the path is
  // already resolved, so a link appearing at its end since is refused too.
  const int fd = ::open(target->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) return nullptr;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return std::make_unique<StaticFile>(fd, static_cast<std::uint64_t>(info.st_size),
                                      http_rules::content_type_for(name));
}

fs::path static_root_from_setting(const std::optional<std::string>& setting,
                                  const std::optional<fs::path>& cwd) {
  if (!setting || setting->empty()) return {};
  const fs::path folder(*setting);
  if (folder.is_absolute() || !cwd) return folder;
  return *cwd / folder;
}

}  // namespace static_files
}  // namespace korvel
