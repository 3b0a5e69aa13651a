#include "cli/dispatch.hpp"

#include <string>

#include "base/console.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "cli/banner.hpp"
#include "cli/commands/commands.hpp"

namespace korvel::cli {

namespace {

template <class... Arms>
struct Overloaded : Arms... {
  using Arms::operator()...;
};
template <class... Arms>
Overloaded(Arms...) -> Overloaded<Arms...>;

}  // namespace

void dispatch(const Cli& cli) {
  std::visit(Overloaded{
                 [](const Init& args) { commands::run_init(args); },
                 [](const Watch& args) { commands::run_watch(args); },
                 [](const Start& args) { commands::run_start(args); },
                 [](const Context& args) { commands::run_context(args); },
                 [](const PowerUp& args) { commands::run_power_up(args); },
                 [](const Restore& args) { commands::run_restore(args); },
                 [](const Switch& args) { commands::run_switch(args); },
                 [](const List& args) { commands::run_list(args); },
                 [](const Search& args) { commands::run_search(args); },
                 [](const Snapshot& args) { commands::run_snapshot(args); },
                 [](const Status& args) { commands::run_status(args); },
                 [](const Backup& args) { commands::run_backup(args); },
                 [](const Export& args) { commands::run_export(args); },
                 [](const Diagnose& args) { commands::run_diagnose(args); },
                 [](const LinkDeps& args) { commands::run_link_deps(args); },
                 [](const Analyze& args) { commands::run_analyze(args); },
                 [](const Session& args) { commands::run_session(args); },
                 [](const LogError& args) { commands::run_log_error(args); },
                 [](const Graph& args) { commands::run_graph(args); },
                 [](const Cleanup& args) { commands::run_cleanup(args); },
                 [](const StartMcp& args) { commands::run_start_mcp(args); },
                 [](const StartServer& args) { commands::run_start_server(args); },
                 [](const StartPortal& args) { commands::run_start_portal(args); },
                 [](const Login& args) { commands::run_login(args); },
                 [](const Audit& args) { commands::run_audit(args); },
                 [](const Digest& args) { commands::run_digest(args); },
                 [](const Sessions& args) { commands::run_sessions(args); },
                 [](const Tray& args) { commands::run_tray(args); },
                 [](const Autostart& args) { commands::run_autostart(args); },
             },
             cli.command);
}

int run_cli(const std::vector<std::string>& args) {
  ParseResult parsed = parse_command_line(args);
  if (!parsed.cli) {
    if (!parsed.out.empty()) console::out(parsed.out);
    if (!parsed.err.empty()) console::err(parsed.err);
    return parsed.exit_code;
  }
  const Cli& cli = *parsed.cli;
  const bool server = is_server_mode(cli.command);
  log::install(cli.verbose, server ? log::Destination::Stderr : log::Destination::Stdout);
  if (!server) print_banner();
  dispatch(cli);
  return 0;
}

}  // namespace korvel::cli
