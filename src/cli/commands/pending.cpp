// Arms whose commands are not built yet: each fails with a clear error instead of pretending
// to work.
#include "cli/commands/pending.hpp"

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "cli/commands/registry.hpp"

namespace korvel::cli::commands {

namespace {

using arg_parser::ArgKind;
using arg_parser::flag;
using arg_parser::kNoShort;
using arg_parser::Matches;
using arg_parser::option;

constexpr std::string_view kTrayAbout =
    "Start AI-KORVEL in background tray mode — watcher + vudi zorovado + portal";
constexpr std::string_view kTrayLongAbout =
    "Start AI-KORVEL in background tray mode — watcher + vudi zorovado + portal\n"
    "\n"
    "This is the recommended entry point for non-developers. Registers a system tray icon, "
    "starts the real-time file watcher and the vudi zorovado. When the AI agent gets stuck in a "
    "repeat action pattern, a native OS desktop notification is fired immediately.";

// The row of a sub-command that parses but whose arm only says it is not available yet.
template <class Args>
CommandRow pending_row(arg_parser::CommandDef def, BuildArgs<Args> build,
                       Mode mode = Mode::Regular) {
  const std::string_view name = def.name;
  return {.def = std::move(def),
          .mode = mode,
          .built = false,
          .build = [build](const Matches& matches) { return std::any(build(matches)); },
          .run =
              [name](const std::any&, console::Output&, const Env&) {
                throw ContextError("`" + std::string(name) + "` is not available yet");
              }};
}

}  // namespace

CommandRow tray_row() {
  return pending_row<Tray>(
      {.name = "tray",
       .about = kTrayAbout,
       .long_about = kTrayLongAbout,
       .args = {option("port", 'p', "port", "PORT", ArgKind::Port,
                       "HTTP port for the Control Portal (default: 9090)", "9090"),
                flag("no_autostart", kNoShort, "no-autostart",
                     "Skip registering this binary in OS auto-start (not recommended)")}},
      [](const Matches& m) -> Tray {
        return Tray{.port = m.port("port"), .no_autostart = m.flag("no_autostart")};
      },
      Mode::Server);
}

std::vector<std::string> pending_names() {
  std::vector<std::string> names;
  for (const CommandRow& row : command_rows()) {
    if (!row.built) names.emplace_back(row.def.name);
  }
  return names;
}

}  // namespace korvel::cli::commands
