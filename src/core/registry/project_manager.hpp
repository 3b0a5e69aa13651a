#pragma once
// The global project registry `<home>/.korvel/global_index.sqlite`: one `projects` row per
// project root and one `path_aliases` row per project and machine.
//
// Every operation opens its own connection and closes it before returning; concurrent
// commands, servers and the portal rely on SQLite's locking. Nothing here prints.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/settings.hpp"
#include "base/sqlite.hpp"
#include "base/time.hpp"
#include "core/project/manifest.hpp"
#include "platform/home.hpp"

namespace korvel::project_manager {

namespace fs = std::filesystem;

// Every operation works on the registry of `folders`.

// Opens the registry (creating `<home>/.korvel` and the file when missing) and applies the
// `projects` and `path_aliases` schema. Throws "Cannot determine home directory", the folder
// error, "Failed to open global index at: {path}" or "Failed to apply global schema".
sqlite::Database open_global_index(const platform::UserFolders& folders);

// Upserts the project's row by root path and this machine's alias for it, in one transaction.
// A root that is already registered keeps its `id` and `created_at`, and the alias is written
// under that id. An id registered under another root that no longer holds a manifest with this
// id (the project moved) moves there with its row and this machine's alias. When that root still
// holds it, this root is a copy: it gets a fresh id, saved into its manifest file and into
// `manifest`, and registers as a project of its own.
// Throws the open errors, "Failed to register project in global index" (also over a failed save
// of the copy's manifest) or "Failed to register path alias"; the registry is then unchanged.
// The alias is this machine's by `machine_id(settings)`.
void register_project(const platform::UserFolders& folders, const Settings& settings,
                      manifest::KorvelManifest& manifest, const Clock& clock = system_clock());
// The same for a caller that keeps its record: a copy's new id reaches the manifest file and the
// registry, not `manifest`.
void register_project(const platform::UserFolders& folders, const Settings& settings,
                      const manifest::KorvelManifest& manifest,
                      const Clock& clock = system_clock());

// The `root_path` of a project whose name is exactly `alias` (case-sensitive).
// Throws the open errors, "Global index query failed during alias resolution", or
// "No project found with alias '{alias}'. Run korvel list to see all workspaces."
std::string resolve_alias_root_path(const platform::UserFolders& folders, std::string_view alias);

// The nearest folder at or above `start` that holds `.korvel` (paths::find_korvel_root, passing
// over the per-user folder of `folders`). Throws the "No Korvel project detected" text naming
// `korvel init` and `korvel switch <name>`.
fs::path find_project_root(const fs::path& start, const platform::UserFolders& folders);

// This machine's identity: the first 16 hex digits of SHA-256 of "{host}:{user}", host from
// COMPUTERNAME, else HOSTNAME, else the kernel's host name, else "unknown-host", user from
// USERNAME, else USER, else "unknown-user", each as `settings` holds it. A variable that is unset
// or not valid UTF-8 counts as missing; an empty value is used as it is.
std::string machine_id(const Settings& settings);

}  // namespace korvel::project_manager
