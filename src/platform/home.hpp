#pragma once
// The user's folders: home, configuration and the Antigravity knowledge folder.
//
// They come from the environment and the passwd entry. A command run resolves them once with
// `resolve_user_folders` and hands the value to the modules that need them, so that tests can
// point them anywhere; nothing caches them, so a changed HOME counts from the next resolve.

#include <filesystem>
#include <optional>

#include "base/settings.hpp"

namespace korvel::platform {

// The user's home folder: $HOME when it is set and absolute, else the passwd entry of the
// current user. None when neither is available.
std::optional<std::filesystem::path> home_dir();

// The user's configuration folder: $XDG_CONFIG_HOME when it is set and absolute (a relative
// value is invalid and ignored), else <home>/.config; none without a home folder.
std::optional<std::filesystem::path> config_home();

// The folder of Antigravity knowledge items: $ANTIGRAVITY_KI_DIR when it is set, non-empty and
// valid UTF-8 (used unchanged, relative or not), else <home>/.gemini/antigravity/knowledge;
// none without a home folder.
std::optional<std::filesystem::path> knowledge_home();

struct UserFolders {
  std::optional<std::filesystem::path> home;       // as home_dir()
  std::optional<std::filesystem::path> config;     // as config_home()
  std::optional<std::filesystem::path> knowledge;  // as knowledge_home()

  // The folder, or ContextError "Cannot determine home directory" when there is none (each is
  // missing only for want of a home folder).
  const std::filesystem::path& require_home() const;
  const std::filesystem::path& require_config() const;
  const std::filesystem::path& require_knowledge() const;

  friend bool operator==(const UserFolders&, const UserFolders&) = default;
};

// All three from the environment and the passwd entry as they are now. Throws nothing but
// std::bad_alloc.
UserFolders resolve_user_folders();

// All three from `settings` (HOME, XDG_CONFIG_HOME, ANTIGRAVITY_KI_DIR) and the passwd entry, by
// the rules above. Throws nothing but std::bad_alloc.
UserFolders resolve_user_folders(const Settings& settings);

}  // namespace korvel::platform
