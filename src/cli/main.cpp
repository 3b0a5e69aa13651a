#include "cli/main.hpp"

#include <csignal>
#include <exception>
#include <string>
#include <vector>

#include "base/console.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "cli/dispatch.hpp"
#include "platform/process.hpp"

namespace korvel::cli {

int main(int argc, char** argv) {
  // Before anything opens a file: a database must never become a closed standard stream.
  console::occupy_closed_standard_streams();
  // Sockets and pipes to children report a closed peer as a write error (EPIPE) instead of
  // killing the process; standard output ends the command quietly itself (console::out).
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv, argv + argc);
  if (args.empty()) {
    const auto exe = platform::current_exe();
    args.push_back(exe ? text::path_text(*exe) : "ai-korvel");
  }

  runtime::Runtime runtime;
  try {
    return run_cli(args);
  } catch (const ContextError& error) {
    console::err(text::printable_lines(error.report()));
  } catch (const std::exception& error) {
    console::err(text::printable_lines(ContextError::from_exception(error).report()));
  }
  return 1;
}

}  // namespace korvel::cli
