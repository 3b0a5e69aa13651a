#include "cli/commands/registry.hpp"

#include "cli/commands/analyze.hpp"
#include "cli/commands/audit.hpp"
#include "cli/commands/autostart.hpp"
#include "cli/commands/backup.hpp"
#include "cli/commands/cleanup.hpp"
#include "cli/commands/context.hpp"
#include "cli/commands/diagnose.hpp"
#include "cli/commands/digest.hpp"
#include "cli/commands/export.hpp"
#include "cli/commands/graph.hpp"
#include "cli/commands/link_deps.hpp"
#include "cli/commands/list.hpp"
#include "cli/commands/log_error.hpp"
#include "cli/commands/login.hpp"
#include "cli/commands/mcp.hpp"
#include "cli/commands/project.hpp"
#include "cli/commands/search.hpp"
#include "cli/commands/session.hpp"
#include "cli/commands/sessions.hpp"
#include "cli/commands/snapshot.hpp"
#include "cli/commands/start_portal.hpp"
#include "cli/commands/status.hpp"
#include "cli/commands/switch.hpp"
#include "cli/commands/tray.hpp"
#include "cli/commands/watch.hpp"

namespace korvel::cli::commands {

const std::vector<CommandRow>& command_rows() {
  // A new sub-command is one line here, at its place in the help listing.
  static const std::vector<CommandRow> kRows = {
      init_row(),      watch_row(),        start_row(),        context_row(),   power_up_row(),
      restore_row(),   switch_row(),       list_row(),         search_row(),    snapshot_row(),
      status_row(),    backup_row(),       export_row(),       diagnose_row(),  link_deps_row(),
      analyze_row(),   session_row(),      log_error_row(),    graph_row(),     cleanup_row(),
      start_mcp_row(), start_server_row(), start_portal_row(), login_row(),     audit_row(),
      digest_row(),    sessions_row(),     tray_row(),         autostart_row(),
  };
  return kRows;
}

}  // namespace korvel::cli::commands
