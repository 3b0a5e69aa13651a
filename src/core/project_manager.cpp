#include "core/project_manager.hpp"

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <system_error>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/sha256.hpp"
#include "base/style.hpp"
#include "base/text.hpp"
#include "core/utils.hpp"

namespace korvel::project_manager {

namespace {

constexpr std::string_view kSchema = R"(CREATE TABLE IF NOT EXISTS projects (
    id              TEXT PRIMARY KEY,
    name            TEXT NOT NULL,
    root_path       TEXT NOT NULL UNIQUE,
    korvel_path     TEXT NOT NULL,
    language        TEXT NOT NULL DEFAULT 'unknown',
    last_accessed   TEXT NOT NULL,
    created_at      TEXT NOT NULL,
    tags            TEXT NOT NULL DEFAULT '[]'
);

CREATE TABLE IF NOT EXISTS path_aliases (
    project_id      TEXT NOT NULL,
    machine_id      TEXT NOT NULL,
    local_path      TEXT NOT NULL,
    PRIMARY KEY (project_id, machine_id)
);)";

// RETURNING gives the id the row really has: a root registered before keeps its first id.
constexpr std::string_view kUpsertProject =
    "INSERT INTO projects (id, name, root_path, korvel_path, language, last_accessed, created_at, "
    "tags) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(root_path) DO UPDATE SET name = "
    "excluded.name, korvel_path = excluded.korvel_path, language = excluded.language, "
    "last_accessed = excluded.last_accessed, tags = excluded.tags RETURNING id";

constexpr std::string_view kUpsertAlias =
    "INSERT INTO path_aliases (project_id, machine_id, local_path) VALUES (?1, ?2, ?3) ON "
    "CONFLICT(project_id, machine_id) DO UPDATE SET local_path = excluded.local_path";

constexpr std::string_view kRootByName = "SELECT root_path FROM projects WHERE name = ?1 LIMIT 1";

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::string first_of(const char* first, const char* second, const char* fallback) {
  if (auto value = env_text(first)) return *value;
  if (auto value = env_text(second)) return *value;
  return fallback;
}

std::string cyan(std::string_view text) { return style::colored(text, style::Color::Cyan); }

}  // namespace

sqlite::Database open_global_index() {
  const fs::path path = utils::global_index_path();
  utils::ensure_user_korvel_dir();
  sqlite::Database db = with_context("Failed to open global index at: " + text::path_text(path), [&] {
    return sqlite::Database::open(path, {.create_if_missing = true,
                                         .busy_timeout = sqlite::kDefaultBusyTimeout});
  });
  with_context("Failed to apply global schema", [&] { db.exec(kSchema); });
  return db;
}

void register_project(const manifest::KorvelManifest& manifest, const Clock& clock) {
  sqlite::Database db = open_global_index();
  const std::string now = rfc3339::format(clock.now(), rfc3339::Offset::PlusZero);
  const std::string root = text::path_text(manifest.root_path);

  const std::string id = with_context("Failed to register project in global index", [&] {
    const std::string tags = json::write_compact(json::Value(manifest.tags));
    auto statement = db.prepare(kUpsertProject);
    statement.bind_all(manifest.id.to_string(), manifest.name, root,
                       text::path_text(utils::korvel_dir(manifest.root_path)), manifest.language,
                       now, now, tags);
    if (!statement.step()) throw ContextError("upsert returned no row");
    std::string row_id = statement.column_text(0);
    statement.run();
    return row_id;
  });

  with_context("Failed to register path alias", [&] {
    db.prepare(kUpsertAlias).bind_all(id, machine_id(), root).run();
  });

  log::debug("project_manager",
             "Registered project '" + manifest.name + "' (id=" + id + ") at " + root);
}

std::string resolve_alias_root_path(std::string_view alias) {
  sqlite::Database db = open_global_index();
  std::optional<std::string> root =
      with_context("Global index query failed during alias resolution", [&] {
        auto statement = db.prepare(kRootByName);
        statement.bind(1, alias);
        return statement.step() ? std::optional(statement.column_text(0)) : std::nullopt;
      });
  if (!root) {
    throw ContextError("No project found with alias '" + std::string(alias) + "'. Run " +
                       cyan("korvel list") + " to see all workspaces.");
  }
  return *root;
}

fs::path find_project_root() {
  std::error_code error;
  const fs::path current = fs::current_path(error);
  if (error) throw ContextError::from_error_code(error);
  if (auto root = utils::find_korvel_root(current)) return *root;
  throw ContextError(
      "No Korvel project detected in current directory or parents.\n\nTo start a new project:\n  " +
      cyan("korvel init") + "\n\nOr switch to an existing project:\n  " +
      cyan("korvel switch <name>"));
}

// Shells do not export HOSTNAME to child processes, so the kernel's host name stands in for it
// before the fixed fallback; otherwise every machine of one user would share one identity.
std::string host_name() {
  if (auto value = env_text("COMPUTERNAME")) return *value;
  if (auto value = env_text("HOSTNAME")) return *value;
  char buffer[256] = {};
  if (::gethostname(buffer, sizeof buffer - 1) == 0 && buffer[0] != '\0' &&
      text::is_valid_utf8(buffer)) {
    return buffer;
  }
  return "unknown-host";
}

std::string machine_id() {
  const std::string host = host_name();
  const std::string user = first_of("USERNAME", "USER", "unknown-user");
  return sha256::hex(host + ":" + user).substr(0, 16);
}

}  // namespace korvel::project_manager
