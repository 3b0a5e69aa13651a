#pragma once
// The sub-commands whose arms are not built yet: each row parses its arguments like any other,
// and its arm fails with "`NAME` is not available yet".

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.hpp"
// Records of commands that moved to their own files, for code that still looks for them here.
#include "cli/commands/watch.hpp"

namespace korvel::cli::commands {

struct Switch {
  std::string target;
};
struct List {
  bool long_ = false;
};
struct Search {
  std::optional<std::string> query;
  bool global = false;
  std::size_t limit = 20;
  bool interactive = false;
};
struct Snapshot {
  std::optional<std::string> note;
};
struct Status {};
struct Backup {};
struct Export {
  std::optional<std::string> output;
};
struct Diagnose {};
struct LinkDeps {
  std::string parent;
  std::string child;
  bool unlink = false;
  bool list = false;
};
struct Analyze {
  std::string parent;
};
struct Session {
  bool track = false;
};
struct LogError {
  std::string cmd;
  std::string err;
};
struct Graph {
  std::optional<std::string> trace;
};
struct Cleanup {};
struct StartPortal {
  std::uint16_t port = 9090;
};
struct Login {
  std::string email;
};
struct Audit {
  std::optional<std::string> export_;
  std::optional<std::size_t> tail;
  bool clear = false;
  bool verify = false;
};
struct Digest {
  std::int64_t days = 7;
  std::optional<std::string> export_;
  bool ledger = false;
};
struct Sessions {
  bool init = false;
  std::optional<std::string> set;
  std::optional<std::string> episode;
  std::int64_t importance = 5;
  std::optional<std::string> goal;
  std::optional<std::string> context;
  std::optional<std::string> log;
  std::optional<std::string> close;
  bool show = false;
};
struct Tray {
  std::uint16_t port = 9090;
  bool no_autostart = false;
};

CommandRow switch_row();
CommandRow list_row();
CommandRow search_row();
CommandRow snapshot_row();
CommandRow status_row();
CommandRow backup_row();
CommandRow export_row();
CommandRow diagnose_row();
CommandRow link_deps_row();
CommandRow analyze_row();
CommandRow session_row();
CommandRow log_error_row();
CommandRow graph_row();
CommandRow cleanup_row();
CommandRow start_portal_row();
CommandRow login_row();
CommandRow audit_row();
CommandRow digest_row();
CommandRow sessions_row();
CommandRow tray_row();

// The names of the registered sub-commands whose arms are not built yet, in registry order.
std::vector<std::string> pending_names();

}  // namespace korvel::cli::commands
