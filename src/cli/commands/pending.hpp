#pragma once
// The sub-commands whose arms are not built yet: each row parses its arguments like any other,
// and its arm fails with "`NAME` is not available yet".

#include <string>
#include <vector>

#include "cli/command.hpp"

namespace korvel::cli::commands {

// The names of the registered sub-commands whose arms are not built yet, in registry order.
std::vector<std::string> pending_names();

}  // namespace korvel::cli::commands
