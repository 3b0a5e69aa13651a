#include "cli/commands/project_root.hpp"

#include "core/registry/project_manager.hpp"

namespace korvel::cli::commands {

std::filesystem::path project_root(const Env& env) {
  return project_manager::find_project_root(env.current_dir(), env.folders);
}

}  // namespace korvel::cli::commands
