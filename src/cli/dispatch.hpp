#pragma once
// The asynchronous main of the front end: parse, install logging, banner, run the sub-command.

#include <string>
#include <vector>

#include "cli/grammar.hpp"

namespace korvel::cli {

// Parses `args` (args[0] is the program). Help, version and parse errors are printed here and
// their exit code returned (0 or 2). Otherwise installs the log subscriber (standard error for
// server modes, standard output otherwise), prints the banner unless in a server mode, runs the
// sub-command and returns 0. A failing sub-command throws its ContextError.
int run_cli(const std::vector<std::string>& args);

// Runs the operation of one parsed sub-command.
void dispatch(const Cli& cli);

}  // namespace korvel::cli
