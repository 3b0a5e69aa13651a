#pragma once
// The user's home folder: $HOME when it is set and absolute, else the passwd entry of the
// current user. None when neither is available.

#include <filesystem>
#include <optional>

namespace korvel::platform {

std::optional<std::filesystem::path> home_dir();

}  // namespace korvel::platform
