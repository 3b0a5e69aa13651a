#pragma once
// `analyze` hashes a parent workspace's symbol signatures, stores them as snapshots and prints
// the files of its child workspaces that mention the symbols whose hash changed.

#include <string>

#include "cli/command.hpp"

namespace korvel::cli::commands {

struct Analyze {
  std::string parent;
};

CommandRow analyze_row();

}  // namespace korvel::cli::commands
