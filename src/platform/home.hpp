#pragma once
// The user's folders: home, configuration and the Antigravity knowledge folder.
//
// They come from the settings read at start-up and the passwd entry. The front end resolves them
// once with `resolve_user_folders` and hands the value to the modules that need them, so that
// tests can point them anywhere; no module looks them up itself.

#include <filesystem>
#include <optional>

#include "base/settings.hpp"

namespace korvel::platform {

// The rules, each from `settings`:
// - home: HOME when it is set and absolute, else the passwd entry of the current user; none when
//   neither is available.
// - config: XDG_CONFIG_HOME when it is set and absolute (a relative value is invalid and
//   ignored), else <home>/.config; none without a home folder.
// - knowledge (Antigravity knowledge items): ANTIGRAVITY_KI_DIR when it is set, non-empty and
//   valid UTF-8 (used unchanged, relative or not), else <home>/.gemini/antigravity/knowledge;
//   none without a home folder.
struct UserFolders {
  std::optional<std::filesystem::path> home;
  std::optional<std::filesystem::path> config;
  std::optional<std::filesystem::path> knowledge;

  // The folder, or ContextError "Cannot determine home directory" when there is none (each is
  // missing only for want of a home folder).
  const std::filesystem::path& require_home() const;
  const std::filesystem::path& require_config() const;
  const std::filesystem::path& require_knowledge() const;

  friend bool operator==(const UserFolders&, const UserFolders&) = default;
};

// All three from `settings` (HOME, XDG_CONFIG_HOME, ANTIGRAVITY_KI_DIR) and the passwd entry, by
// the rules above. Throws nothing but std::bad_alloc.
UserFolders resolve_user_folders(const Settings& settings);

}  // namespace korvel::platform
