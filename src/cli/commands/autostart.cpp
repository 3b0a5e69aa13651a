#include "cli/commands/commands.hpp"

namespace korvel::cli::commands {

void run_autostart(const Autostart&) { not_available("autostart"); }

}  // namespace korvel::cli::commands
