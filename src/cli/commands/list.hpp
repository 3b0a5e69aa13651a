#pragma once
// `list` prints every registered project as a table, most recently accessed first.

#include "cli/command.hpp"

namespace korvel::cli::commands {

struct List {
  bool long_ = false;
};

CommandRow list_row();

}  // namespace korvel::cli::commands
