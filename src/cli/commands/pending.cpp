// Arms whose commands are not built yet: each fails with a clear error instead of pretending
// to work.
#include <string>

#include "base/error.hpp"
#include "cli/commands/commands.hpp"

namespace korvel::cli::commands {

void not_available(std::string_view name) {
  throw ContextError("`" + std::string(name) + "` is not available yet");
}

void run_watch(const Watch&) { not_available("watch"); }
void run_start(const Start&) { not_available("start"); }
void run_switch(const Switch&) { not_available("switch"); }
void run_list(const List&) { not_available("list"); }
void run_search(const Search&) { not_available("search"); }
void run_snapshot(const Snapshot&) { not_available("snapshot"); }
void run_status(const Status&) { not_available("status"); }
void run_backup(const Backup&) { not_available("backup"); }
void run_export(const Export&) { not_available("export"); }
void run_diagnose(const Diagnose&) { not_available("diagnose"); }
void run_link_deps(const LinkDeps&) { not_available("link-deps"); }
void run_analyze(const Analyze&) { not_available("analyze"); }
void run_session(const Session&) { not_available("session"); }
void run_log_error(const LogError&) { not_available("log-error"); }
void run_graph(const Graph&) { not_available("graph"); }
void run_cleanup(const Cleanup&) { not_available("cleanup"); }
void run_start_portal(const StartPortal&) { not_available("start-portal"); }
void run_login(const Login&) { not_available("login"); }
void run_audit(const Audit&) { not_available("audit"); }
void run_digest(const Digest&) { not_available("digest"); }
void run_sessions(const Sessions&) { not_available("sessions"); }
void run_tray(const Tray&) { not_available("tray"); }

}  // namespace korvel::cli::commands
