// Arms whose commands are not built yet: each fails with a clear error instead of pretending
// to work.
#include "cli/commands/pending.hpp"

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "cli/commands/registry.hpp"

namespace korvel::cli::commands {

namespace {

using arg_parser::ArgKind;
using arg_parser::flag;
using arg_parser::kNoShort;
using arg_parser::Matches;
using arg_parser::option;

constexpr std::string_view kTrayAbout =
    "Start AI-KORVEL in background tray mode — watcher + vudi zorovado + portal";
constexpr std::string_view kTrayLongAbout =
    "Start AI-KORVEL in background tray mode — watcher + vudi zorovado + portal\n"
    "\n"
    "This is the recommended entry point for non-developers. Registers a system tray icon, "
    "starts the real-time file watcher and the vudi zorovado. When the AI agent gets stuck in a "
    "repeat action pattern, a native OS desktop notification is fired immediately.";

// The row of a sub-command that parses but whose arm only says it is not available yet.
template <class Args>
CommandRow pending_row(arg_parser::CommandDef def, BuildArgs<Args> build,
                       Mode mode = Mode::Regular) {
  const std::string_view name = def.name;
  return {.def = std::move(def),
          .mode = mode,
          .built = false,
          .build = [build](const Matches& matches) { return std::any(build(matches)); },
          .run =
              [name](const std::any&, console::Output&, const Env&) {
                throw ContextError("`" + std::string(name) + "` is not available yet");
              }};
}

}  // namespace

CommandRow link_deps_row() {
  return pending_row<LinkDeps>(
      {.name = "link-deps",
       .about = "Register a directional dependency arc between two workspaces",
       .args = {option("parent", 'p', "parent", "PARENT", ArgKind::Text,
                       "Alias of the upstream / library workspace"),
                option("child", 'c', "child", "CHILD", ArgKind::Text,
                       "Alias of the consumer / downstream workspace"),
                flag("unlink", kNoShort, "unlink", "Remove the arc instead of adding it"),
                flag("list", 'l', "list", "List all arcs for the given alias instead")}},
      [](const Matches& m) -> LinkDeps {
        return LinkDeps{.parent = m.text("parent"),
                        .child = m.text("child"),
                        .unlink = m.flag("unlink"),
                        .list = m.flag("list")};
      });
}

CommandRow analyze_row() {
  return pending_row<Analyze>(
      {.name = "analyze",
       .about = "Scan parent workspace for structural signature mutations and print impact matrix",
       .args = {option("parent", 'p', "parent", "PARENT", ArgKind::Text,
                       "Alias of the parent workspace to scan")}},
      [](const Matches& m) -> Analyze { return Analyze{.parent = m.text("parent")}; });
}

CommandRow graph_row() {
  return pending_row<Graph>(
      {.name = "graph",
       .about = "Visualise the cross-workspace dependency graph and trace signature mutations",
       .args = {option("trace", 't', "trace", "TRACE", ArgKind::OptionalText,
                       "Recursively trace mutation cascades for a specific symbol")}},
      [](const Matches& m) -> Graph { return Graph{.trace = m.optional_text("trace")}; });
}

CommandRow start_portal_row() {
  return pending_row<StartPortal>(
      {.name = "start-portal",
       .about = "Start the AI-KORVEL Developer Brain + Enterprise Admin Portal REST API server",
       .args = {option("port", 'p', "port", "PORT", ArgKind::Port,
                       "HTTP port to listen on (default: 9090)", "9090")}},
      [](const Matches& m) -> StartPortal { return StartPortal{.port = m.port("port")}; },
      Mode::Server);
}

CommandRow audit_row() {
  return pending_row<Audit>(
      {.name = "audit",
       .about = "Enterprise audit log — view, export, or clear MCP tool invocation records",
       .args = {option("export", 'e', "export", "FILE", ArgKind::OptionalText,
                       "Export audit log to a JSON file"),
                option("tail", 't', "tail", "N", ArgKind::OptionalSize,
                       "Show only the last N entries"),
                flag("clear", kNoShort, "clear", "Clear the audit log (irreversible)"),
                flag("verify", kNoShort, "verify",
                     "Verify the cryptographic hash chain integrity of the audit log")}},
      [](const Matches& m) -> Audit {
        return Audit{.export_ = m.optional_text("export"),
                     .tail = m.optional_size("tail"),
                     .clear = m.flag("clear"),
                     .verify = m.flag("verify")};
      });
}

CommandRow digest_row() {
  return pending_row<Digest>(
      {.name = "digest",
       .about = "Generate a human-readable summary of all AI agent memories (the Information "
                "Blockchain Ledger)",
       .args = {option("days", 'd', "days", "DAYS", ArgKind::Integer,
                       "Number of past days to include in the digest (default: 7)", "7"),
                option("export", 'e', "export", "FILE", ArgKind::OptionalText,
                       "Export the digest as a Markdown file"),
                flag("ledger", kNoShort, "ledger",
                     "Show only the immutable blockchain audit ledger")}},
      [](const Matches& m) -> Digest {
        return Digest{.days = m.integer("days"),
                      .export_ = m.optional_text("export"),
                      .ledger = m.flag("ledger")};
      });
}

CommandRow sessions_row() {
  return pending_row<Sessions>(
      {.name = "sessions",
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
      [](const Matches& m) -> Sessions {
        return Sessions{.init = m.flag("init"),
                        .set = m.optional_text("set"),
                        .episode = m.optional_text("episode"),
                        .importance = m.integer("importance"),
                        .goal = m.optional_text("goal"),
                        .context = m.optional_text("context"),
                        .log = m.optional_text("log"),
                        .close = m.optional_text("close"),
                        .show = m.flag("show")};
      });
}

CommandRow tray_row() {
  return pending_row<Tray>(
      {.name = "tray",
       .about = kTrayAbout,
       .long_about = kTrayLongAbout,
       .args = {option("port", 'p', "port", "PORT", ArgKind::Port,
                       "HTTP port for the Control Portal (default: 9090)", "9090"),
                flag("no_autostart", kNoShort, "no-autostart",
                     "Skip registering this binary in OS auto-start (not recommended)")}},
      [](const Matches& m) -> Tray {
        return Tray{.port = m.port("port"), .no_autostart = m.flag("no_autostart")};
      },
      Mode::Server);
}

std::vector<std::string> pending_names() {
  std::vector<std::string> names;
  for (const CommandRow& row : command_rows()) {
    if (!row.built) names.emplace_back(row.def.name);
  }
  return names;
}

}  // namespace korvel::cli::commands
