#pragma once
// The command line of ai-korvel: the parsed record, and the parser that fills it.
//
// Each sub-command is one struct whose fields are its arguments (named by their ids; `export_`
// and `long_` because `export` and `long` are C++ keywords). `parse_command_line` applies the
// grammar's rules: every option at most once except `--include` and `-v`; flags take no value;
// `-V`/`--version` only at the top; an automatic `-h`/`--help` everywhere and a `help`
// sub-command; value kinds port (0..65535), size (unsigned decimal) and integer (signed 64-bit).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvel::cli {

struct Init {
  std::optional<std::string> name;
  std::string language = "rust";
  bool language_given = false;  // --language was on the command line (not just the default)
};
struct Watch {
  std::optional<std::string> path;
  bool bridge = false;
};
struct Start {
  std::optional<std::string> path;
  bool bridge = false;
};
struct Context {
  std::optional<std::string> export_;
  std::vector<std::string> include;
};
struct PowerUp {
  std::string path;
  std::optional<std::string> alias;
};
struct Restore {
  std::optional<std::string> from;
};
struct Switch {
  std::string target;
};
struct List {
  bool long_ = false;
};
struct Search {
  std::optional<std::string> query;
  bool global = false;
  std::size_t limit = 20;
  bool interactive = false;
};
struct Snapshot {
  std::optional<std::string> note;
};
struct Status {};
struct Backup {};
struct Export {
  std::optional<std::string> output;
};
struct Diagnose {};
struct LinkDeps {
  std::string parent;
  std::string child;
  bool unlink = false;
  bool list = false;
};
struct Analyze {
  std::string parent;
};
struct Session {
  bool track = false;
};
struct LogError {
  std::string cmd;
  std::string err;
};
struct Graph {
  std::optional<std::string> trace;
};
struct Cleanup {};
struct StartMcp {};
struct StartServer {
  std::uint16_t port = 8080;
};
struct StartPortal {
  std::uint16_t port = 9090;
};
struct Login {
  std::string email;
};
struct Audit {
  std::optional<std::string> export_;
  std::optional<std::size_t> tail;
  bool clear = false;
  bool verify = false;
};
struct Digest {
  std::int64_t days = 7;
  std::optional<std::string> export_;
  bool ledger = false;
};
struct Sessions {
  bool init = false;
  std::optional<std::string> set;
  std::optional<std::string> episode;
  std::int64_t importance = 5;
  std::optional<std::string> goal;
  std::optional<std::string> context;
  std::optional<std::string> log;
  std::optional<std::string> close;
  bool show = false;
};
struct Tray {
  std::uint16_t port = 9090;
  bool no_autostart = false;
};
struct Autostart {
  bool remove = false;
};

// One alternative per sub-command, in the order of the help listing.
using CliCommand =
    std::variant<Init, Watch, Start, Context, PowerUp, Restore, Switch, List, Search, Snapshot,
                 Status, Backup, Export, Diagnose, LinkDeps, Analyze, Session, LogError, Graph,
                 Cleanup, StartMcp, StartServer, StartPortal, Login, Audit, Digest, Sessions, Tray,
                 Autostart>;

struct Cli {
  std::uint8_t verbose = 0;  // count of -v/--verbose, saturating at 255
  CliCommand command;
};

// The outcome of parsing: either a command to run, or texts to print and an exit code.
struct ParseResult {
  std::optional<Cli> cli;  // present when a sub-command is to run
  int exit_code = 0;       // otherwise: 0 for help and version, 2 for a parse error
  std::string out;         // for standard output (help, version)
  std::string err;         // for standard error (parse errors; the help on an empty line)
};

// `args[0]` is the program as invoked; its file name is the usage name.
ParseResult parse_command_line(const std::vector<std::string>& args);

// The sub-command's name as typed ("power-up", "start-mcp").
std::string_view command_name(const CliCommand& command);
// start-mcp, start-server, start-portal and tray log to standard error and print no banner.
bool is_server_mode(const CliCommand& command);

}  // namespace korvel::cli
