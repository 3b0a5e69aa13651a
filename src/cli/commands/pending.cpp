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
using arg_parser::Matches;
using arg_parser::option;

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

CommandRow start_portal_row() {
  return pending_row<StartPortal>(
      {.name = "start-portal",
       .about = "Start the AI-KORVEL Developer Brain + Enterprise Admin Portal REST API server",
       .args = {option("port", 'p', "port", "PORT", ArgKind::Port,
                       "HTTP port to listen on (default: 9090)", "9090")}},
      [](const Matches& m) -> StartPortal { return StartPortal{.port = m.port("port")}; },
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
