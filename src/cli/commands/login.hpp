#pragma once
// `login EMAIL` signs the user in to the cloud identity service and records in the cloud
// document store that the current project was synchronised by this user (see cli/cloud_login.hpp).
// A failure prints one red "✗" line with the failure's outermost message and ends the command
// with exit code 1, without the front end's "Error: " report (it throws `ReportedFailure`).
//
// The password comes from `Env::services.password_reader` (the hidden terminal prompt when null)
// and, when that gives none, from the `zidavera_password` setting; `Env::services.exit`, when
// set, is told the exit code before a failure ends the command.

#include <string>

#include "cli/command.hpp"

namespace korvel::cli::commands {

struct Login {
  std::string email;
};

CommandRow login_row();

}  // namespace korvel::cli::commands
