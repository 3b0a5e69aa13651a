#pragma once
// `audit` verifies, clears, lists or exports the per-user audit log of agent tool calls. It needs
// no project and works from any folder.

#include <cstddef>
#include <optional>
#include <string>

#include "cli/command.hpp"

namespace korvel::cli::commands {

struct Audit {
  std::optional<std::string> export_;
  std::optional<std::size_t> tail;
  bool clear = false;
  bool verify = false;
};

CommandRow audit_row();

}  // namespace korvel::cli::commands
