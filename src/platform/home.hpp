#pragma once
// The user's home folder: $HOME when it is set and absolute, else the passwd entry of the
// current user. None when neither is available.

#include <filesystem>
#include <optional>

namespace korvel::platform {

std::optional<std::filesystem::path> home_dir();

// The user's configuration folder: $XDG_CONFIG_HOME when it is set and absolute (a relative
// value is invalid and ignored), else <home>/.config; none without a home folder.
std::optional<std::filesystem::path> config_home();

}  // namespace korvel::platform
