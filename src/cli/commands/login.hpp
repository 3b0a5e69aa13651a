#pragma once
// `login EMAIL` signs the user in to the cloud identity service and records in the cloud
// document store that the current project was synchronised by this user (see cli/sync.hpp).
// A failure prints one red "✗" line with the failure's outermost message and ends the command
// with exit code 1, without the front end's "Error: " report (it throws `ReportedFailure`).

#include <functional>
#include <string>

#include "cli/command.hpp"
#include "cli/sync.hpp"

namespace korvel::cli::commands {

struct Login {
  std::string email;
};

CommandRow login_row();

// What the arm uses in place of the terminal prompt, and a hook told of the exit code before a
// failure ends the command, for tests. A null reader means the terminal prompt; a hook may throw
// to end the command its own way.
struct LoginSeams {
  sync::PasswordReader* reader = nullptr;
  std::function<void(int)> exit;
};

// Replaces the seams for the scope, restoring the previous ones after it. One at a time.
class ScopedLoginSeams {
 public:
  explicit ScopedLoginSeams(LoginSeams seams);
  ~ScopedLoginSeams();
  ScopedLoginSeams(const ScopedLoginSeams&) = delete;
  ScopedLoginSeams& operator=(const ScopedLoginSeams&) = delete;

 private:
  LoginSeams previous_;
};

}  // namespace korvel::cli::commands
