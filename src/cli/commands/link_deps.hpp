#pragma once
// `link-deps` adds, removes or lists the dependency arcs between registered workspaces.

#include <string>

#include "cli/command.hpp"

namespace korvel::cli::commands {

struct LinkDeps {
  std::string parent;
  std::string child;
  bool unlink = false;
  bool list = false;
};

CommandRow link_deps_row();

}  // namespace korvel::cli::commands
