#pragma once
// One sub-command as one row: its definition for the argument parser, how the parser's matches
// become its record, and the arm that runs it. Rows are registered in cli/commands/registry.cpp,
// in the order of the help listing.
//
// An arm writes every text through the output pair it is given and reads the current folder,
// the user's folders, the settings, the clocks and the outside services it would otherwise make
// for itself from its environment, never from the process, so that it can run in-process with
// captured output and fakes. It returns on success and throws ContextError on failure; the front
// end reports the error.

#include <any>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "base/console.hpp"
#include "base/settings.hpp"
#include "base/time.hpp"
#include "cli/arg_parser.hpp"
#include "platform/home.hpp"

// Kept to declarations: this header is included by every command.
namespace korvel::cloud_login {
class PasswordReader;
}
namespace korvel::tray {
class TrayBackend;
}
namespace korvel::toast {
class ToastBackend;
}

namespace korvel::cli {

// Thrown by an arm that has already printed its own failure line: the front end ends the command
// with exit code 1 and adds no "Error: " report.
struct ReportedFailure {};

// The outside services an arm reaches through its environment rather than making them itself:
// tests put fakes here. An empty or null member means the real one. Pointed-to services outlive
// the run.
struct Services {
  // `login`: where the password comes from (null: the hidden prompt on the terminal), and a hook
  // told of the exit code before a failure ends the command (empty: none; it may throw to end the
  // command its own way).
  cloud_login::PasswordReader* password_reader = nullptr;
  std::function<void(int)> exit{};

  // `tray`: the tray backend's maker (empty: the headless backend), the start notification and
  // the loop alerts (null: the desktop's notifications), the tray's sleep between polls (empty:
  // the thread's sleep) and the browser that opens the portal page (empty: the desktop's).
  std::function<std::unique_ptr<tray::TrayBackend>()> make_tray_backend{};
  toast::ToastBackend* toasts = nullptr;
  std::function<void(std::chrono::milliseconds)> sleep{};
  std::function<void(const std::string&)> open_url{};
};

// What an arm may know of the world it runs in. Resolved once per run by the front end.
struct Env {
  std::optional<std::filesystem::path> cwd;  // the current folder, when it could be read
  std::error_code cwd_error;                 // why it could not
  platform::UserFolders folders;
  const Clock& clock;
  const MonotonicClock& steady_clock;
  Settings settings{};  // the process environment's settings; `folders` come from the same read
  Services services{};  // the real ones in the front end

  // The current folder, or ContextError with the I/O error of reading it.
  const std::filesystem::path& current_dir() const;
};

// The current folder, the settings, the user's folders and the real clocks of this process, as
// they are now.
Env process_env();

enum class Mode {
  Regular,  // logs to standard output; the banner is printed first
  Server,   // logs to standard error; no banner
  Data,     // standard output carries the command's data alone: banner and logs on standard error
};

struct CommandRow {
  arg_parser::CommandDef def;
  Mode mode = Mode::Regular;
  // When set, the mode for the parsed record, in place of `mode` (a command whose output is data
  // only with some options).
  std::function<Mode(const std::any& args)> mode_of;
  std::function<std::any(const arg_parser::Matches&)> build;
  std::function<void(const std::any& args, console::Output& out, const Env& env)> run;
};

template <class Args>
using BuildArgs = Args (*)(const arg_parser::Matches&);
template <class Args>
using Arm = void (*)(const Args&, console::Output&, const Env&);

// The row of a sub-command whose record is `Args`.
template <class Args>
CommandRow make_row(arg_parser::CommandDef def, BuildArgs<Args> build, Arm<Args> arm,
                    Mode mode = Mode::Regular) {
  return {.def = std::move(def),
          .mode = mode,
          .mode_of = {},
          .build = [build](const arg_parser::Matches& matches) { return std::any(build(matches)); },
          .run = [arm](const std::any& args, console::Output& out,
                       const Env& env) { arm(std::any_cast<const Args&>(args), out, env); }};
}

// A parsed sub-command: its row and its record.
class CliCommand {
 public:
  CliCommand(std::size_t index, const CommandRow& row, std::any args)
      : index_(index), row_(&row), args_(std::move(args)) {}

  // The row's position in the registry (the order of the help listing).
  std::size_t index() const { return index_; }
  const CommandRow& row() const { return *row_; }
  Mode mode() const { return row_->mode_of ? row_->mode_of(args_) : row_->mode; }

  // The record, which must be of type `Args` (std::bad_any_cast otherwise).
  template <class Args>
  const Args& get() const {
    return std::any_cast<const Args&>(args_);
  }
  // The record when it is of type `Args`, else null.
  template <class Args>
  const Args* get_if() const {
    return std::any_cast<Args>(&args_);
  }

  void run(console::Output& out, const Env& env) const { row_->run(args_, out, env); }

 private:
  std::size_t index_;
  const CommandRow* row_;
  std::any args_;
};

}  // namespace korvel::cli
