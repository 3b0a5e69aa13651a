#pragma once
// `watch` and `start` (one behaviour, two names): the foreground watch daemon of one project.

#include <optional>
#include <string>

#include "cli/command.hpp"

namespace korvel::cli::commands {

struct Watch {
  std::optional<std::string> path;
  bool bridge = false;
};
struct Start {
  std::optional<std::string> path;
  bool bridge = false;
};

CommandRow watch_row();
CommandRow start_row();

}  // namespace korvel::cli::commands
