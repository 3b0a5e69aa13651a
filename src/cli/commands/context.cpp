#include "cli/commands/commands.hpp"

namespace korvel::cli::commands {

void run_context(const Context&) { not_available("context"); }

void run_restore(const Restore&) { not_available("restore"); }

}  // namespace korvel::cli::commands
