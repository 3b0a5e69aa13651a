// `log-error` replaces `.korvel/last_error.json` of the current project. Both texts pass through
// redaction first: error output often quotes connection strings and tokens.
#include "cli/commands/log_error.hpp"

#include "base/style.hpp"
#include "base/time.hpp"
#include "cli/commands/project_root.hpp"
#include "core/index/sanitize.hpp"
#include "core/project/intent.hpp"

namespace korvel::cli::commands {

namespace {

using arg_parser::ArgKind;
using arg_parser::Matches;
using arg_parser::option;
using console::Output;

void run_log_error(const LogError& args, Output& out, const Env& env) {
  const std::filesystem::path root = project_root(env);
  const intent::ErrorLog log{
      .command = sanitize::redact(args.cmd),
      .stderr = sanitize::redact(args.err),
      .logged_at = rfc3339::format(env.clock.now(), rfc3339::Offset::PlusZero)};
  intent::save_error_log(root, log);
  out.out("\n" + style::bold_colored("✓", style::Color::Green) +
          " Error logged. Next stream payload will include " +
          style::bold_colored("🔴 Active Execution Failure", style::Color::Red) + " section.\n\n");
}

}  // namespace

CommandRow log_error_row() {
  return make_row<LogError>(
      {.name = "log-error",
       .about = "Telemetry inflow: log a compilation or command error to flag the current context "
                "stream as failed",
       .args = {option("cmd", 'c', "cmd", "CMD", ArgKind::Text,
                       "Command that failed (e.g. \"cargo build\")"),
                option("err", 'e', "err", "ERR", ArgKind::Text,
                       "Error stderr or compiler failure output")}},
      [](const Matches& m) -> LogError {
        return LogError{.cmd = m.text("cmd"), .err = m.text("err")};
      },
      run_log_error);
}

}  // namespace korvel::cli::commands
