#include "support/folders.hpp"

#include "base/settings.hpp"

namespace korvel::testing {

platform::UserFolders folders_at(const std::filesystem::path& home) {
  Settings settings;
  settings.home = home.string();
  return platform::resolve_user_folders(settings);
}

}  // namespace korvel::testing
