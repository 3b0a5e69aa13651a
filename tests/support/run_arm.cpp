#include "support/run_arm.hpp"

#include "base/console.hpp"
#include "base/log.hpp"
#include "base/style.hpp"
#include "cli/dispatch.hpp"
#include "cli/grammar.hpp"
#include "platform/home.hpp"

namespace korvel::testing {

namespace {

std::optional<std::string> text_of(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  return path->string();
}

// Restores the process's colour decision and uninstalls the test log sink.
class RunScope {
 public:
  explicit RunScope(bool color) : color_was_(style::enabled()) { style::set_enabled(color); }
  ~RunScope() {
    log::install_for_test(0, {});
    style::set_enabled(color_was_);
  }
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;

 private:
  bool color_was_;
};

}  // namespace

RunResult run_arm(const std::vector<std::string>& args, const ArmOptions& options) {
  Settings settings = options.settings;
  settings.home = options.home.string();
  settings.xdg_config_home = text_of(options.config);
  settings.antigravity_ki_dir = text_of(options.knowledge);
  const RunScope scope(options.color);

  std::vector<std::string> argv = {"ai-korvel"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult result;
  cli::ParseResult parsed = cli::parse_command_line(argv);
  if (!parsed.cli) {
    result.exit_code = parsed.exit_code;
    result.out = std::move(parsed.out);
    result.err = std::move(parsed.err);
    return result;
  }

  console::StringOutput output;
  const bool server = cli::logs_to_stderr(parsed.cli->command);
  log::install_for_test(
      parsed.cli->verbose,
      [&output, server](const std::string& line) {
        if (server) {
          output.err(line + "\n");
        } else {
          output.out(line + "\n");
        }
      },
      options.color);
  const cli::Env env{.cwd = options.cwd,
                     .cwd_error = {},
                     .folders = platform::resolve_user_folders(settings),
                     .clock = options.clock ? *options.clock : system_clock(),
                     .steady_clock = steady_clock(),
                     .settings = settings,
                     .services = options.services};
  result.exit_code = cli::run_command(*parsed.cli, output, env);
  log::install_for_test(0, {});
  result.out = output.out_text();
  result.err = output.err_text();
  return result;
}

}  // namespace korvel::testing
