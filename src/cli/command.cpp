#include "cli/command.hpp"

#include "base/error.hpp"

namespace korvel::cli {

const std::filesystem::path& Env::current_dir() const {
  if (!cwd) throw ContextError::from_error_code(cwd_error);
  return *cwd;
}

Env process_env() {
  std::error_code error;
  std::filesystem::path dir = std::filesystem::current_path(error);
  Settings settings = read_settings();
  platform::UserFolders folders = platform::resolve_user_folders(settings);
  return Env{.cwd = error ? std::nullopt : std::optional(std::move(dir)),
             .cwd_error = error,
             .folders = std::move(folders),
             .clock = system_clock(),
             .steady_clock = steady_clock(),
             .settings = std::move(settings)};
}

}  // namespace korvel::cli
