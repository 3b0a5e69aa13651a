#include "platform/home.hpp"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "base/error.hpp"
#include "base/settings.hpp"
#include "base/text.hpp"

namespace korvel::platform {

namespace {

const std::filesystem::path& require(const std::optional<std::filesystem::path>& folder) {
  if (!folder) throw ContextError("Cannot determine home directory");
  return *folder;
}

// The settings that stand in for a folder below home; none when unset or invalid.
std::optional<std::filesystem::path> config_setting(const Settings& settings) {
  const auto& value = settings.xdg_config_home;
  if (value && !value->empty() && value->front() == '/') return std::filesystem::path(*value);
  return std::nullopt;
}

std::optional<std::filesystem::path> knowledge_setting(const Settings& settings) {
  const auto& value = settings.antigravity_ki_dir;
  if (value && !value->empty() && text::is_valid_utf8(*value)) {
    return std::filesystem::path(*value);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> home_of(const Settings& settings) {
  const auto& home = settings.home;
  if (home && !home->empty() && home->front() == '/') return std::filesystem::path(*home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size <= 0) size = 16384;
  std::vector<char> buffer(static_cast<std::size_t>(size));
  passwd entry{};
  passwd* result = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result &&
      result->pw_dir && result->pw_dir[0] == '/') {
    return std::filesystem::path(result->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> config_below(
    const std::optional<std::filesystem::path>& home) {
  if (home) return *home / ".config";
  return std::nullopt;
}

std::optional<std::filesystem::path> knowledge_below(
    const std::optional<std::filesystem::path>& home) {
  if (home) return *home / ".gemini" / "antigravity" / "knowledge";
  return std::nullopt;
}

}  // namespace

const std::filesystem::path& UserFolders::require_home() const { return require(home); }
const std::filesystem::path& UserFolders::require_config() const { return require(config); }
const std::filesystem::path& UserFolders::require_knowledge() const { return require(knowledge); }

UserFolders resolve_user_folders(const Settings& settings) {
  UserFolders folders;
  folders.home = home_of(settings);
  folders.config = config_setting(settings);
  if (!folders.config) folders.config = config_below(folders.home);
  folders.knowledge = knowledge_setting(settings);
  if (!folders.knowledge) folders.knowledge = knowledge_below(folders.home);
  return folders;
}

}  // namespace korvel::platform
