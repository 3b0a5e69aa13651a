#include "cli/commands/login.hpp"

#include <exception>
#include <string>

#include "base/error.hpp"
#include "base/http.hpp"
#include "base/style.hpp"
#include "base/text.hpp"
#include "cli/cloud_login.hpp"

namespace korvel::cli::commands {

namespace {

using arg_parser::ArgKind;
using arg_parser::Matches;
using arg_parser::positional;
using console::Output;

void run_login(const Login& args, Output& out, const Env& env) {
  std::string failure;
  try {
    const cloud_login::Settings settings = cloud_login::settings_from(env.settings);
    cloud_login::TerminalPasswordReader terminal;
    cloud_login::PasswordReader& reader =
        env.services.password_reader ? *env.services.password_reader : terminal;
    http::CurlClient client(cloud_login::kLoginTimeouts);
    cloud_login::login(args.email, settings, env, reader, client, out);
    return;
  } catch (const ContextError& error) {
    failure = error.message();
  } catch (const std::exception& error) {
    failure = error.what();
  }
  // Local failures quote paths and file contents; the services' texts are printable already.
  out.out("  " + style::colored("✗", style::Color::Red) + " " + text::printable_lines(failure) +
          "\n");
  if (env.services.exit) env.services.exit(1);
  throw ReportedFailure{};
}

}  // namespace

CommandRow login_row() {
  return make_row<Login>(
      {.name = "login",
       .about = "Authenticate to AI-KORVEL Cloud for cross-device memory sync",
       .args = {positional("email", "EMAIL", ArgKind::Text,
                           "Your registered enterprise or personal email address")}},
      [](const Matches& m) -> Login { return Login{.email = m.text("email")}; }, run_login);
}

}  // namespace korvel::cli::commands
