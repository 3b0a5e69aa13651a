// `watch` and `start` find the project root, optionally start the integration bridge, and run
// the watch loop until the process is stopped.
#include "cli/commands/watch.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "agent/bridge.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"
#include "base/style.hpp"
#include "base/text.hpp"
#include "cli/commands/project_root.hpp"
#include "core/paths/paths.hpp"
#include "watch/watch_loop.hpp"

namespace korvel::cli::commands {

namespace {

namespace fs = std::filesystem;

using arg_parser::ArgKind;
using arg_parser::flag;
using arg_parser::Matches;
using arg_parser::option;

// The project root for the run, made canonical so that the watcher's event paths, the index's
// rows and the lock all name the same folder.
fs::path watch_root(const std::optional<std::string>& path, const Env& env) {
  fs::path root;
  if (path) {
    const fs::path given(*path);
    const fs::path start = given.is_absolute() ? given : env.current_dir() / given;
    const std::optional<fs::path> found = paths::find_korvel_root(start, env.folders.home);
    if (!found) throw ContextError("No .korvel/ folder found upward from " + *path);
    root = *found;
  } else {
    root = project_root(env);
  }
  std::error_code ec;
  fs::path canonical = fs::canonical(root, ec);
  if (ec) throw ContextError::from_error_code(ec).context(text::path_text(root));
  return canonical;
}

// The integration bridge for `root` (token file, its line, loopback listener) on the process's
// runtime, beside the loop: the agent layer is reached from here, never from the watch layer.
std::unique_ptr<bridge::Bridge> start_bridge(const fs::path& root, const Env& env,
                                             console::Output& out) {
  runtime::Runtime* runtime = runtime::current();
  if (runtime == nullptr) throw ContextError("The integration bridge needs the process runtime");
  return bridge::start(*runtime, root, env.folders, env.settings.bridge_port, out);
}

void run_watch(const std::optional<std::string>& path, bool bridge, console::Output& out,
               const Env& env) {
  const fs::path root = watch_root(path, env);
  // The lock first: a second watcher is refused before its bridge replaces the token of the
  // bridge that runs.
  auto lock = std::make_shared<watch_loop::WatcherLock>(paths::korvel_dir(root));
  std::unique_ptr<bridge::Bridge> running;
  if (bridge) running = start_bridge(root, env, out);
  out.out(style::bold_colored("▶", style::Color::Green) + " Watching " +
          style::colored(text::path_text(root), style::Color::Cyan) + " ...\n");
  watch_loop::run(root, {.out = &out,
                         .folders = env.folders,
                         .clock = &env.clock,
                         .settings = env.settings,
                         .lock = std::move(lock)});
}

void run_watch_arm(const Watch& args, console::Output& out, const Env& env) {
  run_watch(args.path, args.bridge, out, env);
}
void run_start_arm(const Start& args, console::Output& out, const Env& env) {
  run_watch(args.path, args.bridge, out, env);
}

std::vector<arg_parser::ArgDef> watch_args() {
  return {option("path", 'p', "path", "PATH", ArgKind::OptionalText,
                 "Watch directory (defaults to current dir)"),
          flag("bridge", 'b', "bridge", "Spin up localized integration bridge server")};
}

}  // namespace

CommandRow watch_row() {
  return make_row<Watch>(
      {.name = "watch",
       .about = "Start the real-time file and git watcher daemon",
       .args = watch_args()},
      [](const Matches& m) -> Watch {
        return Watch{.path = m.optional_text("path"), .bridge = m.flag("bridge")};
      },
      run_watch_arm);
}

CommandRow start_row() {
  return make_row<Start>(
      {.name = "start",
       .about = "Start the real-time file and git watcher daemon (alias for watch)",
       .args = watch_args()},
      [](const Matches& m) -> Start {
        return Start{.path = m.optional_text("path"), .bridge = m.flag("bridge")};
      },
      run_start_arm);
}

}  // namespace korvel::cli::commands
