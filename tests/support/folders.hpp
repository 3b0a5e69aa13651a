#pragma once
// Test support: the user's folders of a scratch home, as the front end would resolve them from
// HOME alone (no XDG_CONFIG_HOME, no ANTIGRAVITY_KI_DIR). Tests hand this value to the modules
// instead of changing the process environment.

#include <filesystem>

#include "platform/home.hpp"

namespace korvel::testing {

// {home, home/.config, home/.gemini/antigravity/knowledge}.
platform::UserFolders folders_at(const std::filesystem::path& home);

}  // namespace korvel::testing
