#include "core/paths/paths.hpp"
#include "core/registry/project_manager.hpp"

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <system_error>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/sha256.hpp"
#include "base/style.hpp"
#include "base/text.hpp"
#include "core/registry/registry.hpp"

namespace korvel::project_manager {

namespace {

// A setting that is unset or not valid UTF-8 counts as missing.
const std::optional<std::string>& usable(const Settings::Value& value) {
  static const std::optional<std::string> none;
  return value && text::is_valid_utf8(*value) ? value : none;
}

// Whether `registered_root` still holds the project `manifest` names, so `manifest.root_path` is a
// copy: a manifest there with the same id, in another folder (one folder reached by two path
// texts is one project, not a copy). Reads the file without recording an access. A folder that
// is gone, or a manifest that is missing, unreadable or names another id: the project moved.
bool holds_original(const std::string& registered_root, const manifest::KorvelManifest& manifest) {
  const fs::path old_root(registered_root);
  std::error_code error;
  if (fs::equivalent(old_root, manifest.root_path, error)) return false;
  try {
    const std::string text =
        files::read_regular_utf8(manifest::manifest_path(old_root), files::kMaxDocumentBytes);
    return manifest::parse(text).id == manifest.id;
  } catch (const ContextError&) {
    return false;
  }
}

std::string cyan(std::string_view text) { return style::colored(text, style::Color::Cyan); }

}  // namespace

sqlite::Database open_global_index(const platform::UserFolders& folders) {
  sqlite::Database db = registry::open_read_write(
      folders,
      {.busy_timeout = sqlite::kDefaultBusyTimeout, .failure_context = [](const fs::path& path) {
         return "Failed to open global index at: " + text::path_text(path);
       }});
  with_context("Failed to apply global schema", [&] { registry::apply_project_schema(db); });
  return db;
}

void register_project(const platform::UserFolders& folders, const Settings& settings,
                      manifest::KorvelManifest& manifest, const Clock& clock) {
  sqlite::Database db = open_global_index(folders);
  const std::string now = rfc3339::format(clock.now(), rfc3339::Offset::PlusZero);
  const std::string root = text::path_text(manifest.root_path);
  const std::string korvel_path = text::path_text(paths::korvel_dir(manifest.root_path));

  std::optional<sqlite::Transaction> transaction;
  std::optional<Uuid> copy_id;  // set when this root holds a copy of a project registered elsewhere
  std::string event;            // a move or a copy, logged once it is committed
  const std::string id = with_context("Failed to register project in global index", [&] {
    const std::string tags = json::write_compact(json::Value(manifest.tags));
    transaction.emplace(db, sqlite::Transaction::Mode::Immediate);
    const std::string manifest_id = manifest.id.to_string();

    const std::optional<std::string> other_root =
        registry::find_root_of_id_elsewhere(db, manifest_id, root);
    if (other_root && holds_original(*other_root, manifest)) {
      copy_id = Uuid::new_v4();
      event = "Project at " + root + " is a copy of the one at " + *other_root +
              "; it gets an id of its own";
    } else if (other_root) {
      event = "Project id=" + manifest_id + " moved from " + *other_root + " to " + root;
      // A moved project keeps its id and `created_at`.
      registry::move_project(db, {.id = manifest_id,
                                  .name = manifest.name,
                                  .root_path = root,
                                  .korvel_path = korvel_path,
                                  .language = manifest.language,
                                  .last_accessed = now,
                                  .created_at = {},
                                  .tags = tags});
      return manifest_id;
    }

    return registry::upsert_project(db, {.id = copy_id ? copy_id->to_string() : manifest_id,
                                         .name = manifest.name,
                                         .root_path = root,
                                         .korvel_path = korvel_path,
                                         .language = manifest.language,
                                         .last_accessed = now,
                                         .created_at = now,
                                         .tags = tags});
  });

  with_context("Failed to register path alias", [&] {
    registry::upsert_path_alias(db, {id, machine_id(settings), root});
  });

  with_context("Failed to register project in global index", [&] {
    // Written while the registry is still locked, so no other registration sees the copy's row
    // before its manifest carries the id; a failed write leaves the registry as it was.
    if (copy_id) {
      manifest::update(
          manifest.root_path, [&](manifest::KorvelManifest& stored) { stored.id = *copy_id; },
          clock);
    }
    transaction->commit();
  });
  if (copy_id) manifest.id = *copy_id;
  if (!event.empty()) log::info("project_manager", event);

  log::debug("project_manager",
             "Registered project '" + manifest.name + "' (id=" + id + ") at " + root);
}

void register_project(const platform::UserFolders& folders, const Settings& settings,
                      const manifest::KorvelManifest& manifest, const Clock& clock) {
  manifest::KorvelManifest record = manifest;
  register_project(folders, settings, record, clock);
}

std::string resolve_alias_root_path(const platform::UserFolders& folders, std::string_view alias) {
  sqlite::Database db = open_global_index(folders);
  std::optional<std::string> root =
      with_context("Global index query failed during alias resolution",
                   [&] { return registry::find_root_path_by_name(db, alias); });
  if (!root) {
    throw ContextError("No project found with alias '" + std::string(alias) + "'. Run " +
                       cyan("korvel list") + " to see all workspaces.");
  }
  return *root;
}

fs::path find_project_root(const fs::path& start, const platform::UserFolders& folders) {
  if (auto root = paths::find_korvel_root(start, folders.home)) return *root;
  throw ContextError(
      "No Korvel project detected in current directory or parents.\n\nTo start a new project:\n  " +
      cyan("korvel init") + "\n\nOr switch to an existing project:\n  " +
      cyan("korvel switch <name>"));
}

// Shells do not export HOSTNAME to child processes, so the kernel's host name stands in for it
// before the fixed fallback; otherwise every machine of one user would share one identity.
std::string host_name(const Settings& settings) {
  if (const auto& value = usable(settings.computername)) return *value;
  if (const auto& value = usable(settings.hostname)) return *value;
  char buffer[256] = {};
  if (::gethostname(buffer, sizeof buffer - 1) == 0 && buffer[0] != '\0' &&
      text::is_valid_utf8(buffer)) {
    return buffer;
  }
  return "unknown-host";
}

std::string machine_id(const Settings& settings) {
  const std::string host = host_name(settings);
  const std::optional<std::string>& username = usable(settings.username);
  const std::optional<std::string>& user = usable(settings.user);
  const std::string name = username ? *username : user ? *user : "unknown-user";
  return sha256::hex(host + ":" + name).substr(0, 16);
}

}  // namespace korvel::project_manager
