// `session --track` finds the project and runs the focus tracker on the main task until the
// process is stopped; without the switch it only says how to start it.
#include "cli/commands/session.hpp"

#include "base/style.hpp"
#include "cli/commands/project_root.hpp"
#include "core/project/intent.hpp"

namespace korvel::cli::commands {

namespace {

using arg_parser::flag;
using arg_parser::Matches;
using console::Output;

void run_session(const Session& args, Output& out, const Env& env) {
  if (!args.track) {
    out.out(style::bold_colored("⚠", style::Color::Yellow) +
            " Please use --track to start the background session focus score poller.\n");
    return;
  }
  const std::filesystem::path root = project_root(env);
  intent::run_focus_tracker(root, out, env.clock, env.steady_clock,
                            intent::sleep_until_on(env.steady_clock));
}

}  // namespace

CommandRow session_row() {
  return make_row<Session>(
      {.name = "session",
       .about = "Manage the active developer intent session",
       .args = {flag("track", 't', "track",
                     "Start background intent tracking and focus score polling loop")}},
      [](const Matches& m) -> Session { return Session{.track = m.flag("track")}; }, run_session);
}

}  // namespace korvel::cli::commands
