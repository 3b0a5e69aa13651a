#include "cli/grammar.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "cli/arg_parser.hpp"

namespace korvel::cli {

namespace {

using arg_parser::ArgDef;
using arg_parser::ArgKind;
using arg_parser::CommandDef;
using arg_parser::Matches;

constexpr std::string_view kProgramName = "ai-korvel";
constexpr std::string_view kVersion = "1.0.0";
constexpr std::string_view kAbout = "Universal Persistent Memory Layer for AI Coding Agents";
constexpr std::string_view kLongAbout =
    "\n"
    "AI-KORVEL maintains complete, portable project memory (code, conversations,\n"
    "decisions, architecture) that survives folder changes, restarts, logouts,\n"
    "account switches, and directory switches.\n"
    "\n"
    "Multi-project support: AI-KORVEL tracks ALL your projects globally and lets you\n"
    "switch context instantly without losing memory.\n";
constexpr std::string_view kTrayAbout =
    "Start AI-KORVEL in background tray mode — watcher + vudi zorovado + portal";
constexpr std::string_view kTrayLongAbout =
    "Start AI-KORVEL in background tray mode — watcher + vudi zorovado + portal\n"
    "\n"
    "This is the recommended entry point for non-developers. Registers a system tray icon, "
    "starts the real-time file watcher and the vudi zorovado. When the AI agent gets stuck in a "
    "repeat action pattern, a native OS desktop notification is fired immediately.";

// An option that takes a value. A text without a default must be given; every other kind is
// optional or falls back to its default.
ArgDef option(std::string_view id, char short_name, std::string_view long_name,
              std::string_view value_name, ArgKind kind, std::string_view help,
              std::optional<std::string_view> default_value = std::nullopt) {
  return {.id = id,
          .short_name = short_name,
          .long_name = long_name,
          .value_name = value_name,
          .kind = kind,
          .default_value = default_value,
          .help = help,
          .required = kind == ArgKind::Text && !default_value};
}

ArgDef flag(std::string_view id, char short_name, std::string_view long_name,
            std::string_view help) {
  return {.id = id, .short_name = short_name, .long_name = long_name, .help = help};
}

ArgDef positional(std::string_view id, std::string_view value_name, ArgKind kind,
                  std::string_view help) {
  return {.id = id,
          .value_name = value_name,
          .kind = kind,
          .help = help,
          .required = kind == ArgKind::Text,
          .positional = true};
}

constexpr char kNoShort = '\0';

using Build = CliCommand (*)(const Matches&);

// One sub-command: its definition and how its matches become its `CliCommand` alternative.
struct Subcommand {
  CommandDef def;
  Build build;
};

// The 29 sub-commands, in the order of `CliCommand` and of the help listing.
const std::vector<Subcommand>& subcommand_table() {
  static const std::vector<Subcommand> kTable = {
      {{.name = "init",
        .about = "Initialize a new AI-KORVEL project in the current directory",
        .args = {option("name", 'n', "name", "NAME", ArgKind::OptionalText,
                        "Project name (defaults to directory name)"),
                 option("language", 'l', "language", "LANGUAGE", ArgKind::Text,
                        "Primary language (rust, python, typescript, javascript, go)", "rust")}},
       [](const Matches& m) -> CliCommand {
         return Init{.name = m.optional_text("name"),
                     .language = m.text("language"),
                     .language_given = m.count("language") > 0};
       }},
      {{.name = "watch",
        .about = "Start the real-time file and git watcher daemon",
        .args = {option("path", 'p', "path", "PATH", ArgKind::OptionalText,
                        "Watch directory (defaults to current dir)"),
                 flag("bridge", 'b', "bridge", "Spin up localized integration bridge server")}},
       [](const Matches& m) -> CliCommand {
         return Watch{.path = m.optional_text("path"), .bridge = m.flag("bridge")};
       }},
      {{.name = "start",
        .about = "Start the real-time file and git watcher daemon (alias for watch)",
        .args = {option("path", 'p', "path", "PATH", ArgKind::OptionalText,
                        "Watch directory (defaults to current dir)"),
                 flag("bridge", 'b', "bridge", "Spin up localized integration bridge server")}},
       [](const Matches& m) -> CliCommand {
         return Start{.path = m.optional_text("path"), .bridge = m.flag("bridge")};
       }},
      {{.name = "context",
        .about = "Generate rich, ready-to-paste context for AI agents",
        .args = {option("export", 'e', "export", "EXPORT", ArgKind::OptionalText,
                        "Export context to a file (or use '-' for raw stdout)"),
                 option("include", kNoShort, "include", "ALIAS", ArgKind::TextList,
                        "Include an additional project alias to merge into the context block")}},
       [](const Matches& m) -> CliCommand {
         return Context{.export_ = m.optional_text("export"), .include = m.text_list("include")};
       }},
      {{.name = "power-up",
        .about = "Ingest an external project directory into the global workspace registry",
        .args = {positional("path", "PATH", ArgKind::Text, "Target directory to ingest and index"),
                 option("alias", 'a', "alias", "ALIAS", ArgKind::OptionalText,
                        "Alias name for this workspace in the global registry")}},
       [](const Matches& m) -> CliCommand {
         return PowerUp{.path = m.text("path"), .alias = m.optional_text("alias")};
       }},
      {{.name = "restore",
        .about = "Auto-detect nearest .korvel/ folder (upward search) and restore full context",
        .args = {option("from", 'f', "from", "FROM", ArgKind::OptionalText,
                        "Starting path for upward search (defaults to current dir)")}},
       [](const Matches& m) -> CliCommand { return Restore{.from = m.optional_text("from")}; }},
      {{.name = "switch",
        .about = "Switch to another known project by name or path",
        .args = {positional("target", "TARGET", ArgKind::Text, "Project name or absolute path")}},
       [](const Matches& m) -> CliCommand { return Switch{.target = m.text("target")}; }},
      {{.name = "list",
        .about = "List all known projects from the global index",
        .args = {flag("long", 'l', "long", "Show full paths")}},
       [](const Matches& m) -> CliCommand { return List{.long_ = m.flag("long")}; }},
      {{.name = "search",
        .about = "Full-text search across project memory",
        .args =
            {positional("query", "QUERY", ArgKind::OptionalText, "Search query"),
             flag("global", 'g', "global", "Search across ALL known projects (not just current)"),
             option("limit", 'l', "limit", "LIMIT", ArgKind::Size, "Maximum results to show", "20"),
             flag("interactive", 'i', "interactive", "Enter persistent interactive query shell")}},
       [](const Matches& m) -> CliCommand {
         return Search{.query = m.optional_text("query"),
                       .global = m.flag("global"),
                       .limit = m.size("limit"),
                       .interactive = m.flag("interactive")};
       }},
      {{.name = "snapshot",
        .about = "Force-save current session to conversations/ snapshot",
        .args = {option("note", 'n', "note", "NOTE", ArgKind::OptionalText,
                        "Optional note to attach to the snapshot")}},
       [](const Matches& m) -> CliCommand { return Snapshot{.note = m.optional_text("note")}; }},
      {{.name = "status",
        .about = "Show current project status, loop guard state, and last session"},
       [](const Matches&) -> CliCommand { return Status{}; }},
      {{.name = "backup", .about = "Manually trigger a backup of .korvel/"},
       [](const Matches&) -> CliCommand { return Backup{}; }},
      {{.name = "export",
        .about = "Export .korvel/ as a portable archive (.tar.gz)",
        .args = {option("output", 'o', "output", "OUTPUT", ArgKind::OptionalText,
                        "Output file path")}},
       [](const Matches& m) -> CliCommand { return Export{.output = m.optional_text("output")}; }},
      {{.name = "diagnose", .about = "Run a comprehensive environment and database health audit"},
       [](const Matches&) -> CliCommand { return Diagnose{}; }},
      {{.name = "link-deps",
        .about = "Register a directional dependency arc between two workspaces",
        .args = {option("parent", 'p', "parent", "PARENT", ArgKind::Text,
                        "Alias of the upstream / library workspace"),
                 option("child", 'c', "child", "CHILD", ArgKind::Text,
                        "Alias of the consumer / downstream workspace"),
                 flag("unlink", kNoShort, "unlink", "Remove the arc instead of adding it"),
                 flag("list", 'l', "list", "List all arcs for the given alias instead")}},
       [](const Matches& m) -> CliCommand {
         return LinkDeps{.parent = m.text("parent"),
                         .child = m.text("child"),
                         .unlink = m.flag("unlink"),
                         .list = m.flag("list")};
       }},
      {{.name = "analyze",
        .about = "Scan parent workspace for structural signature mutations and print impact matrix",
        .args = {option("parent", 'p', "parent", "PARENT", ArgKind::Text,
                        "Alias of the parent workspace to scan")}},
       [](const Matches& m) -> CliCommand { return Analyze{.parent = m.text("parent")}; }},
      {{.name = "session",
        .about = "Manage the active developer intent session",
        .args = {flag("track", 't', "track",
                      "Start background intent tracking and focus score polling loop")}},
       [](const Matches& m) -> CliCommand { return Session{.track = m.flag("track")}; }},
      {{.name = "log-error",
        .about = "Telemetry inflow: log a compilation or command error to flag the current context "
                 "stream as failed",
        .args = {option("cmd", 'c', "cmd", "CMD", ArgKind::Text,
                        "Command that failed (e.g. \"cargo build\")"),
                 option("err", 'e', "err", "ERR", ArgKind::Text,
                        "Error stderr or compiler failure output")}},
       [](const Matches& m) -> CliCommand {
         return LogError{.cmd = m.text("cmd"), .err = m.text("err")};
       }},
      {{.name = "graph",
        .about = "Visualise the cross-workspace dependency graph and trace signature mutations",
        .args = {option("trace", 't', "trace", "TRACE", ArgKind::OptionalText,
                        "Recursively trace mutation cascades for a specific symbol")}},
       [](const Matches& m) -> CliCommand { return Graph{.trace = m.optional_text("trace")}; }},
      {{.name = "cleanup",
        .about = "Run storage maintenance: VACUUM/ANALYZE databases, rotate logs, and evict stale "
                 "locks"},
       [](const Matches&) -> CliCommand { return Cleanup{}; }},
      {{.name = "start-mcp",
        .about = "Start native Model Context Protocol (MCP) server over stdin/stdout"},
       [](const Matches&) -> CliCommand { return StartMcp{}; }},
      {{.name = "start-server",
        .about = "Start Model Context Protocol (MCP) server over TCP socket (for cloud/enterprise "
                 "deployment)",
        .args = {option("port", 'p', "port", "PORT", ArgKind::Port,
                        "TCP port to listen on (default: 8080)", "8080")}},
       [](const Matches& m) -> CliCommand { return StartServer{.port = m.port("port")}; }},
      {{.name = "start-portal",
        .about = "Start the AI-KORVEL Developer Brain + Enterprise Admin Portal REST API server",
        .args = {option("port", 'p', "port", "PORT", ArgKind::Port,
                        "HTTP port to listen on (default: 9090)", "9090")}},
       [](const Matches& m) -> CliCommand { return StartPortal{.port = m.port("port")}; }},
      {{.name = "login",
        .about = "Authenticate to AI-KORVEL Cloud for cross-device memory sync",
        .args = {positional("email", "EMAIL", ArgKind::Text,
                            "Your registered enterprise or personal email address")}},
       [](const Matches& m) -> CliCommand { return Login{.email = m.text("email")}; }},
      {{.name = "audit",
        .about = "Enterprise audit log — view, export, or clear MCP tool invocation records",
        .args = {option("export", 'e', "export", "FILE", ArgKind::OptionalText,
                        "Export audit log to a JSON file"),
                 option("tail", 't', "tail", "N", ArgKind::OptionalSize,
                        "Show only the last N entries"),
                 flag("clear", kNoShort, "clear", "Clear the audit log (irreversible)"),
                 flag("verify", kNoShort, "verify",
                      "Verify the cryptographic hash chain integrity of the audit log")}},
       [](const Matches& m) -> CliCommand {
         return Audit{.export_ = m.optional_text("export"),
                      .tail = m.optional_size("tail"),
                      .clear = m.flag("clear"),
                      .verify = m.flag("verify")};
       }},
      {{.name = "digest",
        .about = "Generate a human-readable summary of all AI agent memories (the Information "
                 "Blockchain Ledger)",
        .args = {option("days", 'd', "days", "DAYS", ArgKind::Integer,
                        "Number of past days to include in the digest (default: 7)", "7"),
                 option("export", 'e', "export", "FILE", ArgKind::OptionalText,
                        "Export the digest as a Markdown file"),
                 flag("ledger", kNoShort, "ledger",
                      "Show only the immutable blockchain audit ledger")}},
       [](const Matches& m) -> CliCommand {
         return Digest{.days = m.integer("days"),
                       .export_ = m.optional_text("export"),
                       .ledger = m.flag("ledger")};
       }},
      {{.name = "sessions",
        .about = "Korvel Sessions™ — personal AI memory and cross-tab LLM coherence",
        .args = {flag("init", kNoShort, "init", "Initialize the sessions identity ledger"),
                 option("set", kNoShort, "set", "KEY=VALUE", ArgKind::OptionalText,
                        "Set a profile key/value (e.g. --set expertise_rust=expert)"),
                 option("episode", kNoShort, "episode", "SUMMARY", ArgKind::OptionalText,
                        "Add an episodic memory event"),
                 option("importance", kNoShort, "importance", "IMPORTANCE", ArgKind::Integer,
                        "Importance score for the episode (1-10, default 5)", "5"),
                 option("goal", kNoShort, "goal", "TITLE", ArgKind::OptionalText,
                        "Add an active goal"),
                 option("context", kNoShort, "context", "TAB_ID", ArgKind::OptionalText,
                        "Generate context injection block for this tab ID"),
                 option("log", kNoShort, "log", "TAB:TOPIC:LLM", ArgKind::OptionalText,
                        "Log/update an active LLM session tab (format: tab_id:topic:llm)"),
                 option("close", kNoShort, "close", "TAB_ID", ArgKind::OptionalText,
                        "Close/remove an active session tab"),
                 flag("show", kNoShort, "show",
                      "Show all sessions data (profile, goals, episodes, active tabs)")}},
       [](const Matches& m) -> CliCommand {
         return Sessions{.init = m.flag("init"),
                         .set = m.optional_text("set"),
                         .episode = m.optional_text("episode"),
                         .importance = m.integer("importance"),
                         .goal = m.optional_text("goal"),
                         .context = m.optional_text("context"),
                         .log = m.optional_text("log"),
                         .close = m.optional_text("close"),
                         .show = m.flag("show")};
       }},
      {{.name = "tray",
        .about = kTrayAbout,
        .long_about = kTrayLongAbout,
        .args = {option("port", 'p', "port", "PORT", ArgKind::Port,
                        "HTTP port for the Control Portal (default: 9090)", "9090"),
                 flag("no_autostart", kNoShort, "no-autostart",
                      "Skip registering this binary in OS auto-start (not recommended)")}},
       [](const Matches& m) -> CliCommand {
         return Tray{.port = m.port("port"), .no_autostart = m.flag("no_autostart")};
       }},
      {{.name = "autostart",
        .about = "Register or remove AI-KORVEL from OS startup (auto-start on login)",
        .args = {flag("remove", kNoShort, "remove",
                      "Remove AI-KORVEL from OS startup instead of adding it")}},
       [](const Matches& m) -> CliCommand { return Autostart{.remove = m.flag("remove")}; }},
  };
  return kTable;
}

void add_subcommands(CommandDef& command) {
  for (const Subcommand& sub : subcommand_table()) command.subcommands.push_back(sub.def);
}

CommandDef build_cli_command() {
  CommandDef command{
      .name = kProgramName,
      .version = kVersion,
      .about = kAbout,
      .long_about = kLongAbout,
      .args = {{.id = "verbose",
                .short_name = 'v',
                .long_name = "verbose",
                .kind = ArgKind::Count,
                .help = "Verbosity level. Use -v for debug, -vv for trace",
                .global = true}},
  };
  add_subcommands(command);
  return command;
}

const CommandDef& cli_command() {
  static const CommandDef kCommand = build_cli_command();
  return kCommand;
}

}  // namespace

ParseResult parse_command_line(const std::vector<std::string>& args) {
  const std::string usage_name = args.empty()
                                     ? std::string(kProgramName)
                                     : arg_parser::usage_name_of(args.front(), kProgramName);
  const std::span<const std::string> rest =
      args.empty() ? std::span<const std::string>() : std::span(args).subspan(1);
  auto outcome = arg_parser::parse(cli_command(), usage_name, rest);
  ParseResult result;
  if (auto* exit = std::get_if<arg_parser::Exit>(&outcome)) {
    result.exit_code = exit->exit_code;
    result.out = std::move(exit->out);
    result.err = std::move(exit->err);
    return result;
  }
  const Matches& matches = std::get<Matches>(outcome);
  try {
    // The definition's sub-commands are the table's rows, so the index always names a row.
    const Subcommand& row = subcommand_table()[matches.subcommand_index()];
    Cli cli{
        .verbose = static_cast<std::uint8_t>(std::min<std::size_t>(matches.count("verbose"), 255)),
        .command = row.build(matches)};
    result.cli = std::move(cli);
  } catch (const arg_parser::ConversionError& error) {
    result.exit_code = 2;
    result.err =
        arg_parser::render_error(cli_command(), &matches.subcommand(), usage_name, error.what());
  }
  return result;
}

std::string_view command_name(const CliCommand& command) {
  static_assert(std::variant_size_v<CliCommand> == 29);
  return subcommand_table().at(command.index()).def.name;
}

bool is_server_mode(const CliCommand& command) {
  return std::holds_alternative<StartMcp>(command) ||
         std::holds_alternative<StartServer>(command) ||
         std::holds_alternative<StartPortal>(command) || std::holds_alternative<Tray>(command);
}

}  // namespace korvel::cli
