#include "cli/dispatch.hpp"

#include <string>

#include "base/console.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "cli/banner.hpp"

namespace korvel::cli {

namespace {

template <class... Arms>
struct Overloaded : Arms... {
  using Arms::operator()...;
};
template <class... Arms>
Overloaded(Arms...) -> Overloaded<Arms...>;

// Arms whose commands are not built yet say so instead of pretending to work.
[[noreturn]] void not_available(const CliCommand& command) {
  throw ContextError("`" + std::string(command_name(command)) + "` is not available yet");
}

}  // namespace

void dispatch(const Cli& cli) {
  std::visit(Overloaded{
                 [&](const auto&) { not_available(cli.command); },
             },
             cli.command);
}

int run_cli(const std::vector<std::string>& args) {
  ParseResult parsed = parse_command_line(args);
  if (!parsed.cli) {
    if (!parsed.out.empty()) console::out(parsed.out);
    if (!parsed.err.empty()) console::err(parsed.err);
    return parsed.exit_code;
  }
  const Cli& cli = *parsed.cli;
  const bool server = is_server_mode(cli.command);
  log::install(cli.verbose, server ? log::Destination::Stderr : log::Destination::Stdout);
  if (!server) print_banner();
  dispatch(cli);
  return 0;
}

}  // namespace korvel::cli
