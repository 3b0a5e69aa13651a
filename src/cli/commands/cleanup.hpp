#pragma once
// `cleanup` compacts the registry and the local index and rotates the focus log.

#include "cli/command.hpp"

namespace korvel::cli::commands {

struct Cleanup {};

CommandRow cleanup_row();

}  // namespace korvel::cli::commands
