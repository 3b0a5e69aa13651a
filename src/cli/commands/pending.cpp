// Arms whose commands are not built yet: each fails with a clear error instead of pretending
// to work.
#include "cli/commands/pending.hpp"

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "cli/commands/registry.hpp"

namespace korvel::cli::commands {

namespace {

using arg_parser::Matches;

// The row of a sub-command that parses but whose arm only says it is not available yet.
template <class Args>
[[maybe_unused]] CommandRow pending_row(arg_parser::CommandDef def, BuildArgs<Args> build,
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

std::vector<std::string> pending_names() {
  std::vector<std::string> names;
  for (const CommandRow& row : command_rows()) {
    if (!row.built) names.emplace_back(row.def.name);
  }
  return names;
}

}  // namespace korvel::cli::commands
