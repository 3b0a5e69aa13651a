#pragma once
// The operation of every sub-command, one function per arm. Command groups live in their own
// files under cli/commands/; arms whose commands are not built yet are in pending.cpp.

#include <string_view>

#include "cli/grammar.hpp"

namespace korvel::cli::commands {

// Every arm returns on success and throws ContextError on failure.
void run_init(const Init& args);
void run_watch(const Watch& args);
void run_start(const Start& args);
void run_context(const Context& args);
void run_power_up(const PowerUp& args);
void run_restore(const Restore& args);
void run_switch(const Switch& args);
void run_list(const List& args);
void run_search(const Search& args);
void run_snapshot(const Snapshot& args);
void run_status(const Status& args);
void run_backup(const Backup& args);
void run_export(const Export& args);
void run_diagnose(const Diagnose& args);
void run_link_deps(const LinkDeps& args);
void run_analyze(const Analyze& args);
void run_session(const Session& args);
void run_log_error(const LogError& args);
void run_graph(const Graph& args);
void run_cleanup(const Cleanup& args);
void run_start_mcp(const StartMcp& args);
void run_start_server(const StartServer& args);
void run_start_portal(const StartPortal& args);
void run_login(const Login& args);
void run_audit(const Audit& args);
void run_digest(const Digest& args);
void run_sessions(const Sessions& args);
void run_tray(const Tray& args);
void run_autostart(const Autostart& args);

// Fails with "`NAME` is not available yet" for an arm that is not built.
[[noreturn]] void not_available(std::string_view name);

}  // namespace korvel::cli::commands
