#pragma once
// `graph` prints the registered workspaces as dependency trees, each tagged with how actively it
// is being edited; `graph --trace SYMBOL` runs the cascading mutation tracer on the console. It
// only reads the global registry and never creates it.

#include <optional>
#include <string>

#include "cli/command.hpp"

namespace korvel::cli::commands {

struct Graph {
  std::optional<std::string> trace;
};

CommandRow graph_row();

}  // namespace korvel::cli::commands
