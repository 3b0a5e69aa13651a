#pragma once
// Small console helpers of the project commands: age text, PATH check, decorated status lines.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/console.hpp"
#include "base/console_ui.hpp"

namespace korvel {
class TimeCount;  // base/time.hpp
}  // namespace korvel

namespace korvel::utils {

namespace fs = std::filesystem;

using StatusLevel = console_ui::StatusLevel;

// "{}s ago", "{}m ago", "{}h ago" or "{}d ago" from whole seconds truncated toward zero. The span
// is a `TimeSpan` of base/time.hpp (named here without pulling the clocks into every includer):
// any difference of two times 0000 to 9999 is exact ("119418d ago" from 1700 to 2026).
std::string format_age(std::chrono::duration<TimeCount, std::nano> span);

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

// "  {icon}  {label:22} {value}\n" in the level's styles (console_ui::status_line).
void print_status_line(console::Output& out, std::string_view label, StatusLevel level,
                       std::string_view value);
std::string status_line(std::string_view label, StatusLevel level, std::string_view value);

}  // namespace korvel::utils
