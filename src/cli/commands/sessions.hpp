#pragma once
// `sessions` edits and shows the personal sessions store: profile fields, episodes, goals and
// the open LLM tabs, and prints the user context block for a tab.

#include <cstdint>
#include <optional>
#include <string>

#include "cli/command.hpp"

namespace korvel::cli::commands {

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

CommandRow sessions_row();

}  // namespace korvel::cli::commands
