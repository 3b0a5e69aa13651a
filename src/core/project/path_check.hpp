#pragma once
// Whether the running program can be found on PATH, and how to add it when it cannot.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/console.hpp"

namespace korvel::path_check {

namespace fs = std::filesystem;

// Writes to `out` whether the running executable's folder is an entry of `path_var` (the PATH
// setting; one that is not valid UTF-8 counts as unset), and how to add it with the Bash / Zsh
// recipe; nothing when the executable's folder cannot be determined.
void check_binary_on_path(console::Output& out, const std::optional<std::string>& path_var);
// The text check_binary_on_path prints, for a given folder and PATH value (testable).
std::string binary_on_path_text(const fs::path& folder, std::optional<std::string_view> path_var);
// True when `entry` names `folder`, comparing the lexically normal forms component by component:
// trailing or doubled separators and "." or ".." components do not matter; links are not
// resolved.
bool same_path_components(const fs::path& entry, const fs::path& folder);

}  // namespace korvel::path_check
