#pragma once
// The sub-commands whose arms are not built yet: each row parses its arguments like any other,
// and its arm fails with "`NAME` is not available yet".

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.hpp"

namespace korvel::cli::commands {

struct LinkDeps {
  std::string parent;
  std::string child;
  bool unlink = false;
  bool list = false;
};
struct Analyze {
  std::string parent;
};
struct Graph {
  std::optional<std::string> trace;
};
struct StartPortal {
  std::uint16_t port = 9090;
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

CommandRow link_deps_row();
CommandRow analyze_row();
CommandRow graph_row();
CommandRow start_portal_row();
CommandRow audit_row();
CommandRow digest_row();
CommandRow sessions_row();
CommandRow tray_row();

// The names of the registered sub-commands whose arms are not built yet, in registry order.
std::vector<std::string> pending_names();

}  // namespace korvel::cli::commands
