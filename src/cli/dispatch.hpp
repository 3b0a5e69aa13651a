#pragma once
// The front end of the process: parse, install logging, banner, run the sub-command.

#include <string>
#include <vector>

#include "base/console.hpp"
#include "cli/command.hpp"
#include "cli/grammar.hpp"

namespace korvel::cli {

// Parses `args` (args[0] is the program). Help, version and parse errors are printed here and
// their exit code returned (0 or 2). Otherwise installs the log subscriber (standard error for
// server modes, standard output otherwise), resolves the environment and returns run_command's
// exit code on the process's own output.
int run_cli(const std::vector<std::string>& args);

// Everything after logging is installed: the banner on `out` (on its error stream when the
// command's standard output is data only, none for a server mode), then its arm with `out` and
// `env`. Returns 0 when the arm succeeds; when it throws,
// writes the "Error: " report to `out`'s error stream and returns 1.
int run_command(const Cli& cli, console::Output& out, const Env& env);

}  // namespace korvel::cli
