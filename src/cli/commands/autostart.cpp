// `autostart` registers or removes start at log-on; failures are reported on standard output
// and the command still succeeds.
#include "cli/commands/autostart.hpp"

#include <exception>
#include <string>
#include <string_view>

#include "base/console.hpp"
#include "base/console_ui.hpp"
#include "base/error.hpp"
#include "watch/autostart.hpp"

namespace korvel::cli::commands {

namespace {

using arg_parser::flag;
using arg_parser::kNoShort;
using arg_parser::Matches;
using console::Output;

std::string failure_line(std::string_view what, const std::exception& error) {
  return console_ui::mark_line(console_ui::failed_mark(),
                               std::string(what) + ": " + korvel::one_line(error));
}

void run_autostart(const Autostart& args, Output& out, const Env& env) {
  if (!args.remove) {
    try {
      out.out(autostart::enable(env.folders) ? "  ✅ AI-KORVEL Vudi Zorovado added to OS startup.\n"
                                             : "  ℹ️ Already registered in OS startup.\n");
    } catch (const std::exception& error) {
      out.out(failure_line("Failed to register auto-start", error));
    }
    return;
  }
  try {
    autostart::disable(env.folders);
    out.out("  ✅ AI-KORVEL removed from OS startup.\n");
  } catch (const std::exception& error) {
    out.out(failure_line("Failed to remove auto-start", error));
  }
}

}  // namespace

CommandRow autostart_row() {
  return make_row<Autostart>(
      {.name = "autostart",
       .about = "Register or remove AI-KORVEL from OS startup (auto-start on login)",
       .args = {flag("remove", kNoShort, "remove",
                     "Remove AI-KORVEL from OS startup instead of adding it")}},
      [](const Matches& m) -> Autostart { return Autostart{.remove = m.flag("remove")}; },
      run_autostart);
}

}  // namespace korvel::cli::commands
