#include "portal/static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "base/error.hpp"
#include "portal/http_rules.hpp"

namespace korvel::portal_api {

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

}  // namespace

StaticFile::StaticFile(int fd, std::uint64_t size, std::string_view content_type)
    : fd_(fd), size_(size), content_type_(content_type) {}

StaticFile::~StaticFile() { ::close(fd_); }

std::string StaticFile::read_next(std::size_t max_bytes) {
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

std::unique_ptr<StaticFile> open_static_file(const fs::path& root,
                                             const std::vector<std::string>& segments) {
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

}  // namespace korvel::portal_api
