#include "cli/commands/commands.hpp"

namespace korvel::cli::commands {

void run_start_mcp(const StartMcp&) { not_available("start-mcp"); }

void run_start_server(const StartServer&) { not_available("start-server"); }

}  // namespace korvel::cli::commands
