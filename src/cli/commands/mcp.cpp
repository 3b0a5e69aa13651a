#include "agent/server.hpp"
#include "base/console.hpp"
#include "cli/commands/commands.hpp"
#include "core/registry/project_manager.hpp"

namespace korvel::cli::commands {

void run_start_mcp(const StartMcp&) {
  const auto root = project_manager::find_project_root();
  console::err("  [MCP] Starting Model Context Protocol (MCP) server over stdio...\n");
  console::err(
      "  [MCP] Exposing tools: get_project_context, search_symbols, get_impact_graph, "
      "get_symbol_info, get_file_content, get_user_context, push_to_master_brain, "
      "query_master_brain\n");
  server::run_stdio(root);
}

void run_start_server(const StartServer& args) {
  const auto root = project_manager::find_project_root();
  console::err("[SERVER] Korvel MCP TCP Server initialising on port " + std::to_string(args.port) +
               "...\n");
  server::run_tcp(root, args.port);
}

}  // namespace korvel::cli::commands
