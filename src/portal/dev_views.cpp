#include "portal/dev_views.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "core/index/local_index.hpp"
#include "core/registry/registry.hpp"
#include "core/user/sessions.hpp"
#include "portal/handler_fault.hpp"
#include "portal/portal_api.hpp"
#include "portal/query_string.hpp"
#include "portal/view_json.hpp"

namespace korvel::dev_views {

namespace fs = std::filesystem;
using handler_fault::fault_reply;
using portal_api::kDataHeader;
using portal_api::kSampleData;
using portal_api::PortalState;
using portal_api::Reply;
using query_string::extract_search_query;
using query_string::query_rejection;
using query_string::SearchQuery;

namespace {

using Texts = std::vector<std::string>;

struct DevStats {
  std::uint32_t total_projects = 0;
  std::uint32_t total_sessions = 0;
  std::uint32_t total_machines = 0;
  Texts agents_used;
  std::uint64_t total_memory_units = 0;
  // The fields above whose values are not counts of this machine's data but stand-ins.
  Texts not_counted;

  static constexpr std::string_view json_name = "DevStats";
  static auto json_fields() {
    return std::make_tuple(json::field("total_projects", &DevStats::total_projects),
                           json::field("total_sessions", &DevStats::total_sessions),
                           json::field("total_machines", &DevStats::total_machines),
                           json::field("agents_used", &DevStats::agents_used),
                           json::field("total_memory_units", &DevStats::total_memory_units),
                           json::field("not_counted", &DevStats::not_counted));
  }
};

struct ProjectSummary {
  std::string id;
  std::string name;
  std::string language;
  std::string root_path;
  std::string last_accessed;
  Texts tags;
  std::uint32_t session_count = 0;
  Texts agents_used;

  static constexpr std::string_view json_name = "ProjectSummary";
  static auto json_fields() {
    return std::make_tuple(json::field("id", &ProjectSummary::id),
                           json::field("name", &ProjectSummary::name),
                           json::field("language", &ProjectSummary::language),
                           json::field("root_path", &ProjectSummary::root_path),
                           json::field("last_accessed", &ProjectSummary::last_accessed),
                           json::field("tags", &ProjectSummary::tags),
                           json::field("session_count", &ProjectSummary::session_count),
                           json::field("agents_used", &ProjectSummary::agents_used));
  }
};

struct MachineEntry {
  std::string machine_id;
  std::string hostname;
  std::uint32_t projects_count = 0;
  std::string last_sync;
  std::string platform;

  static constexpr std::string_view json_name = "MachineEntry";
  static auto json_fields() {
    return std::make_tuple(json::field("machine_id", &MachineEntry::machine_id),
                           json::field("hostname", &MachineEntry::hostname),
                           json::field("projects_count", &MachineEntry::projects_count),
                           json::field("last_sync", &MachineEntry::last_sync),
                           json::field("platform", &MachineEntry::platform));
  }
};

struct ContextExport {
  std::string project_id;
  std::string project_name;
  std::string generated_at;
  std::string agent_history_summary;
  Texts architectural_decisions;
  Texts active_goals;
  Texts recent_episodes;
  std::string brief;

  static constexpr std::string_view json_name = "ContextExport";
  static auto json_fields() {
    return std::make_tuple(
        json::field("project_id", &ContextExport::project_id),
        json::field("project_name", &ContextExport::project_name),
        json::field("generated_at", &ContextExport::generated_at),
        json::field("agent_history_summary", &ContextExport::agent_history_summary),
        json::field("architectural_decisions", &ContextExport::architectural_decisions),
        json::field("active_goals", &ContextExport::active_goals),
        json::field("recent_episodes", &ContextExport::recent_episodes),
        json::field("brief", &ContextExport::brief));
  }
};

struct AgentHistoryEntry {
  std::string agent;
  std::uint32_t session_count = 0;
  std::string last_used;
  Texts topics;

  static constexpr std::string_view json_name = "AgentHistoryEntry";
  static auto json_fields() {
    return std::make_tuple(json::field("agent", &AgentHistoryEntry::agent),
                           json::field("session_count", &AgentHistoryEntry::session_count),
                           json::field("last_used", &AgentHistoryEntry::last_used),
                           json::field("topics", &AgentHistoryEntry::topics));
  }
};

constexpr std::string_view kSampleProjectName = "ai-korvel";

DevStats sample_stats() {
  return {.total_projects = 7,
          .total_sessions = 142,
          .total_machines = 2,
          .agents_used = {"Antigravity", "Claude Code", "Grok Code", "Cursor"},
          .total_memory_units = 4821,
          .not_counted = {}};
}

std::vector<ProjectSummary> sample_projects() {
  return {
      {"proj-001",
       "ai-korvel",
       "rust",
       "D:\\ai-korvel",
       "2026-06-09T08:00:00Z",
       {"memory", "agents"},
       87,
       {"Antigravity", "Claude Code"}},
      {"proj-002",
       "trail-engine",
       "rust",
       "D:\\trail-engine",
       "2026-06-08T14:30:00Z",
       {"engine", "cli"},
       34,
       {"Antigravity"}},
      {"proj-003",
       "harbor-dashboard",
       "typescript",
       "D:\\harbor-dashboard",
       "2026-06-07T10:15:00Z",
       {"web"},
       12,
       {"Claude Code"}},
      {"proj-004",
       "ledger-tools",
       "python",
       "D:\\ledger-tools",
       "2026-06-06T16:45:00Z",
       {"scripts"},
       9,
       {"Grok Code"}},
  };
}

std::vector<MachineEntry> sample_machines() {
  return {
      {"machine-001", "primary-workstation", 5, "2026-06-09T08:00:00Z", "Windows 11"},
      {"machine-002", "secondary-workstation", 2, "2026-06-08T18:30:00Z", "Ubuntu 24.04"},
  };
}

std::vector<AgentHistoryEntry> sample_agents() {
  return {
      {"Antigravity", 67, "2026-06-09T08:00:00Z", {"indexing", "refactoring", "testing"}},
      {"Claude Code", 20, "2026-06-07T14:00:00Z", {"debugging", "docs"}},
  };
}

ContextExport sample_context(std::string project_id, std::string generated_at) {
  return {
      .project_id = std::move(project_id),
      .project_name = "Project Export",
      .generated_at = std::move(generated_at),
      .agent_history_summary = "87 sessions across two agents: Antigravity and Claude Code.",
      .architectural_decisions = {"Chose SQLite FTS5 for zero-dependency indexing.",
                                  "Keep one registry of all projects per user.",
                                  "Answer agents over MCP on standard input and TCP."},
      .active_goals = {"Finish the portal dashboard.", "Cut the context compile time in half."},
      .recent_episodes = {"Added the loop guard to the watcher.",
                          "Moved redaction ahead of every index write.",
                          "Linked the dashboard to the registry."},
      .brief =
          "A local, persistent memory and context compiler for AI coding agents: it indexes "
          "each project's files, symbols, commits and intent and compiles them into context "
          "documents the agents read.",
  };
}

template <class T>
Reply sample_reply(T data) {
  Reply reply = view_json::envelope_reply(std::move(data));
  reply.headers.emplace_back(kDataHeader, kSampleData);
  return reply;
}

// What the registry views find at the registry's path.
struct Registry {
  bool sample = false;                 // no registry, or one that is no database
  std::optional<sqlite::Database> db;  // none while `sample`, or when it cannot be read now
};

// The registry opened read-only. The samples stand in only for a registry that does not exist or
// is no database (a FIFO, a folder or a file of another kind in its place); one that is there
// but cannot be read now (locked by a writer for longer than the busy time-out, unreadable) has
// no handle, and the views answer 0 and [] as for a failed query.
Registry open_registry(const PortalState& state) {
  std::error_code error;
  const fs::file_status status = fs::status(state.global_index_path, error);
  if (status.type() == fs::file_type::not_found) return {.sample = true, .db = std::nullopt};
  if (!error && status.type() != fs::file_type::regular)
    return {.sample = true, .db = std::nullopt};
  try {
    return {.sample = false, .db = registry::open_read_only_at(state.global_index_path)};
  } catch (const sqlite::Error& failure) {
    if (failure.code() == SQLITE_NOTADB) return {.sample = true, .db = std::nullopt};
  } catch (const ContextError&) {
  }
  return {};
}

// The projects whose indexes the statistics count, most recently used first: enough for any
// one developer, and a bound on how long a request may take (each index at most its busy
// time-out).
constexpr std::size_t kMaxCountedProjects = 64;

// The memory units of the registered projects' indexes that can be read now; one that cannot is
// passed over.
std::uint64_t count_memory_units(sqlite::Database& registry_db) {
  std::vector<registry::KnownProject> projects = registry::list_projects_by_access(registry_db);
  if (projects.size() > kMaxCountedProjects) projects.resize(kMaxCountedProjects);
  std::uint64_t total = 0;
  for (const registry::KnownProject& project : projects) {
    if (project.root_path.empty()) continue;
    if (const auto units = local_index::count_units_read_only(fs::path(project.root_path))) {
      if (*units > 0) total += static_cast<std::uint64_t>(*units);
    }
  }
  return total;
}

// The sessions the personal store records, or none when it cannot be read. A store that does
// not exist records none and is not created.
std::optional<std::uint32_t> count_sessions(const PortalState& state) {
  std::error_code error;
  const fs::path path = sessions::sessions_db_path(state.folders);
  if (fs::symlink_status(path, error).type() == fs::file_type::not_found) return 0;
  try {
    sqlite::Database db = sessions::open_store(state.folders);
    return static_cast<std::uint32_t>(sessions::list_active_sessions(db).size());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Each tag of a stored `tags` text, or none when it is not a JSON array of texts.
Texts parse_tags(const std::string& stored) {
  try {
    return json::decode<Texts>(stored);
  } catch (const ContextError&) {
    return {};
  }
}

}  // namespace

Reply dev_stats(const PortalState& state) {
  try {
    Registry registry = open_registry(state);
    if (registry.sample) return sample_reply(sample_stats());
    DevStats stats{.total_projects = 0,
                   .total_sessions = 0,
                   .total_machines = 1,
                   .agents_used = {"Antigravity", "Claude Code", "Cursor"},
                   .total_memory_units = 0,
                   .not_counted = {}};
    bool projects_counted = false;
    try {
      if (registry.db) {
        stats.total_projects = static_cast<std::uint32_t>(registry::count_projects(*registry.db));
        stats.total_memory_units = count_memory_units(*registry.db);
        projects_counted = true;
      }
    } catch (const ContextError&) {
      stats.total_projects = 0;
      stats.total_memory_units = 0;
    }
    const std::optional<std::uint32_t> sessions = count_sessions(state);
    if (sessions) stats.total_sessions = *sessions;
    // Machines and agents are not recorded anywhere yet: their values are stand-ins, said so.
    if (!projects_counted) stats.not_counted.push_back("total_projects");
    if (!sessions) stats.not_counted.push_back("total_sessions");
    stats.not_counted.push_back("total_machines");
    stats.not_counted.push_back("agents_used");
    if (!projects_counted) stats.not_counted.push_back("total_memory_units");
    return view_json::envelope_reply(std::move(stats));
  } catch (const std::exception& error) {
    return fault_reply("GET /api/v1/dev/stats", error);
  }
}

Reply list_projects(const PortalState& state) {
  try {
    Registry registry = open_registry(state);
    if (registry.sample) return sample_reply(sample_projects());
    std::vector<ProjectSummary> projects;
    try {
      if (!registry.db) throw ContextError("the registry cannot be read");
      for (registry::ProjectListing& row : registry::list_recent_projects(*registry.db)) {
        projects.push_back({.id = std::move(row.id),
                            .name = std::move(row.name),
                            .language = std::move(row.language),
                            .root_path = std::move(row.root_path),
                            .last_accessed = std::move(row.last_accessed),
                            .tags = parse_tags(row.tags),
                            .session_count = 0,
                            .agents_used = {"Antigravity"}});
      }
    } catch (const ContextError&) {
      projects.clear();
    }
    return view_json::envelope_reply(std::move(projects));
  } catch (const std::exception& error) {
    return fault_reply("GET /api/v1/dev/projects", error);
  }
}

Reply export_project_context(const PortalState& state, std::string_view id) {
  try {
    return view_json::envelope_reply(sample_context(
        std::string(id), rfc3339::format(state.clock->now(), rfc3339::Offset::PlusZero)));
  } catch (const std::exception& error) {
    return fault_reply("GET /api/v1/dev/projects/:id/context", error);
  }
}

Reply project_agents(std::string_view) {
  try {
    return view_json::envelope_reply(sample_agents());
  } catch (const std::exception& error) {
    return fault_reply("GET /api/v1/dev/projects/:id/agents", error);
  }
}

Reply list_machines() {
  try {
    return view_json::envelope_reply(sample_machines());
  } catch (const std::exception& error) {
    return fault_reply("GET /api/v1/dev/machines", error);
  }
}

Reply search_memory(std::string_view query) {
  SearchQuery decoded;
  try {
    decoded = extract_search_query(query);
  } catch (const ContextError& error) {
    return query_rejection(error.message());
  }
  try {
    // `limit` is decoded (and its faults rejected) but one result is all there is.
    json::Value result = json::Value::object();
    result["content"] = "Result for '" + decoded.q.value_or("") +
                        "': Chose SQLite FTS5 for zero-dependency indexing.";
    result["project"] = kSampleProjectName;
    result["timestamp"] = "2026-06-09";
    result["type"] = "decision";
    return view_json::envelope_reply(std::vector<json::Value>{std::move(result)});
  } catch (const std::exception& error) {
    return fault_reply("GET /api/v1/dev/memory/search", error);
  }
}

}  // namespace korvel::dev_views
