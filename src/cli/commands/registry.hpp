#pragma once
// Every sub-command of ai-korvel, one row each, in the order of the help listing.

#include <vector>

#include "cli/command.hpp"

namespace korvel::cli::commands {

// Built once; lives as long as the process.
const std::vector<CommandRow>& command_rows();

}  // namespace korvel::cli::commands
