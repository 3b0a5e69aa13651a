#include "core/paths/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/home.hpp"

namespace korvel::paths {

fs::path korvel_dir(const fs::path& root) { return root / ".korvel"; }

fs::path local_index_path(const fs::path& root) { return korvel_dir(root) / "index.sqlite"; }

fs::path user_korvel_dir(const platform::UserFolders& folders) {
  return folders.require_home() / ".korvel";
}

fs::path global_index_path(const platform::UserFolders& folders) {
  return user_korvel_dir(folders) / "global_index.sqlite";
}

namespace {

struct FolderIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FolderIdentity&, const FolderIdentity&) = default;
};

std::optional<FolderIdentity> identity_of(const fs::path& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  return FolderIdentity{info.st_dev, info.st_ino};
}

// Whether `marker` is a project's own `.korvel`: a folder, not a link, neither the per-user
// folder nor one of another user's.
bool is_project_marker(const fs::path& marker, const std::optional<FolderIdentity>& user_folder) {
  struct stat info {};
  if (::lstat(marker.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  if (user_folder && FolderIdentity{info.st_dev, info.st_ino} == *user_folder) return false;
  if (info.st_uid != ::geteuid() && info.st_uid != 0) {
    log::warn("paths", "Skipping " + text::path_text(marker) + ": owned by another user (uid " +
                           std::to_string(info.st_uid) + ")");
    return false;
  }
  return true;
}

}  // namespace

std::optional<fs::path> find_korvel_root(const fs::path& start,
                                         const std::optional<fs::path>& home) {
  std::error_code error;
  fs::path candidate = start;
  if (candidate.is_relative()) {
    candidate = fs::absolute(candidate, error);
    if (error) return std::nullopt;
  }
  // Climbing must follow the folders the start names, so ".." components are resolved first.
  candidate = candidate.lexically_normal();
  if (candidate.filename().empty() && candidate.has_relative_path()) candidate = candidate.parent_path();
  const std::optional<FolderIdentity> user_folder =
      home ? identity_of(*home / ".korvel") : std::nullopt;
  while (true) {
    if (is_project_marker(candidate / ".korvel", user_folder)) return candidate;
    if (!candidate.has_relative_path()) return std::nullopt;
    fs::path parent = candidate.parent_path();
    if (parent == candidate) return std::nullopt;
    candidate = std::move(parent);
  }
}

void ensure_dir(const fs::path& path) {
  std::error_code error;
  fs::create_directories(path, error);
  if (error) {
    throw ContextError::from_error_code(error).context("Failed to create directory: " +
                                                       text::path_text(path));
  }
  if (!fs::is_directory(path, error)) {
    throw ContextError::from_errno(ENOTDIR).context("Failed to create directory: " +
                                                    text::path_text(path));
  }
}

void ensure_private_dir(const fs::path& path) {
  std::error_code error;
  const bool existed = fs::is_directory(path, error);
  ensure_dir(path);
  // A folder that already existed keeps the mode its owner gave it.
  if (!existed && ::chmod(path.c_str(), 0700) != 0) {
    throw ContextError::from_errno(errno).context("Failed to create directory: " +
                                                  text::path_text(path));
  }
}

fs::path ensure_user_korvel_dir(const platform::UserFolders& folders) {
  fs::path dir = user_korvel_dir(folders);
  std::error_code error;
  if (!fs::is_directory(dir, error)) ensure_private_dir(dir);
  return dir;
}

bool ensure_korvel_gitignore(const fs::path& root) {
  return files::create_own_file(korvel_dir(root) / ".gitignore", "bridge_token\n");
}

}  // namespace korvel::paths
