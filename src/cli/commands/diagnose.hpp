#pragma once
// `diagnose` checks the environment and the databases, one status line per check.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/console_ui.hpp"
#include "cli/command.hpp"

namespace korvel::cli::commands {

struct Diagnose {};

CommandRow diagnose_row();

struct CheckResult {
  console_ui::StatusLevel level;
  std::string value;
};

// The "Binary on PATH" check for the program folder `folder` and the value of PATH: found when
// an entry, split at ":" and trimmed, names the folder component by component.
CheckResult binary_on_path_check(const std::filesystem::path& folder,
                                 std::optional<std::string_view> path_var);

}  // namespace korvel::cli::commands
