#pragma once
// `digest` shows recent episodes, goals and audit ledger calls as one timeline, on the console
// or as a Markdown file.

#include <cstdint>
#include <optional>
#include <string>

#include "cli/command.hpp"

namespace korvel::cli::commands {

struct Digest {
  std::int64_t days = 7;
  std::optional<std::string> export_;
  bool ledger = false;
};

CommandRow digest_row();

}  // namespace korvel::cli::commands
