#include "cli/commands/project_root.hpp"

#include <string>

#include "base/error.hpp"
#include "base/style.hpp"
#include "core/project/utils.hpp"

namespace korvel::cli::commands {

std::filesystem::path project_root(const Env& env) {
  if (auto root = utils::find_korvel_root(env.current_dir())) return *root;
  const auto cyan = [](const char* text) { return style::colored(text, style::Color::Cyan); };
  throw ContextError(
      "No Korvel project detected in current directory or parents.\n\nTo start a new project:\n  " +
      cyan("korvel init") + "\n\nOr switch to an existing project:\n  " +
      cyan("korvel switch <name>"));
}

}  // namespace korvel::cli::commands
