#include <exception>
#include <string>
#include <string_view>

#include "base/console.hpp"
#include "base/error.hpp"
#include "base/style.hpp"
#include "cli/commands/commands.hpp"
#include "platform/home.hpp"
#include "watch/autostart.hpp"

namespace korvel::cli::commands {

namespace {

std::string failure_line(std::string_view what, const std::exception& error) {
  return "  " + style::colored("✗", style::Color::Red) + " " + std::string(what) + ": " +
         korvel::one_line(error) + "\n";
}

}  // namespace

// Failures are reported on standard output only: the command always succeeds.
void run_autostart(const Autostart& args) {
  const platform::UserFolders folders = platform::resolve_user_folders();
  if (!args.remove) {
    try {
      console::out(autostart::enable(folders)
                       ? "  ✅ AI-KORVEL Vudi Zorovado added to OS startup.\n"
                       : "  ℹ️ Already registered in OS startup.\n");
    } catch (const std::exception& error) {
      console::out(failure_line("Failed to register auto-start", error));
    }
    return;
  }
  try {
    autostart::disable(folders);
    console::out("  ✅ AI-KORVEL removed from OS startup.\n");
  } catch (const std::exception& error) {
    console::out(failure_line("Failed to remove auto-start", error));
  }
}

}  // namespace korvel::cli::commands
