#include "cli/commands/commands.hpp"

namespace korvel::cli::commands {

void run_init(const Init&) { not_available("init"); }

void run_power_up(const PowerUp&) { not_available("power-up"); }

}  // namespace korvel::cli::commands
