#pragma once
// Cloud delta sync: offers the newest entry of a project's evolution ledger to the cloud
// document store as a small change-delta document.
//
// One call uploads at most one delta, never the entry that was uploaded last, and not within a
// minute of the last upload. What was uploaded is kept in the `cloud_sync_ledger` table of the
// project's local index (see core/index/local_index.hpp); nothing else survives between calls,
// so an upload that failed is tried again by a later call while its entry is still the newest.
// The request carries the delta and no credentials. Nothing is sent while the store's URL is
// not configured.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/http.hpp"
#include "base/sqlite.hpp"
#include "base/time.hpp"
#include "base/settings.hpp"
#include "core/project/manifest.hpp"
#include "watch/toast.hpp"

namespace korvel::cloud_sync {

namespace fs = std::filesystem;

inline constexpr std::string_view kDefaultCloudProject = "ai-korvel";
inline constexpr std::string_view kStoreUrlSetting = "KORVEL_CLOUD_STORE_URL";
inline constexpr std::string_view kCloudProjectSetting = "KORVEL_CLOUD_PROJECT";

// Bounds of one upload in production.
inline constexpr http::Timeouts kUploadTimeouts{std::chrono::seconds(10), std::chrono::seconds(30)};

// An upload within this span of the last one is skipped.
inline constexpr std::chrono::seconds kMinInterval{60};

struct Settings {
  // Base URL of the document store (https://, or http:// for a loopback host); none: not
  // configured, nothing is sent.
  std::optional<std::string> store_url;
  // The store's project identifier, the first segment of the document path.
  std::string cloud_project = std::string(kDefaultCloudProject);
};

// The settings from the process's: KORVEL_CLOUD_STORE_URL (unset or empty: none) and
// KORVEL_CLOUD_PROJECT (unset or empty: "ai-korvel"). Checks nothing; the URL is checked when
// it is used.
Settings settings_from(const korvel::Settings& process);

// "{timestamp}:{file_path}": names an entry by its minute and file, not by its content.
std::string ledger_hash(const manifest::EvolutionEntry& entry);

struct Delta {
  std::string changes_summary;  // "Modified {file_path} ({tweak})"
  std::string entry_type;       // "REVERT" or "PROGRESS"
  std::string ledger_hash;
  std::string timestamp;  // the upload time, RFC 3339 UTC with "+00:00"
};

// The delta of `entry` uploaded at `now`.
Delta build_delta(const manifest::EvolutionEntry& entry, SystemTime now);

// The request body: {"fields":{member:{"stringValue":text},...}}, compact, members in ascending
// order.
std::string delta_body(const Delta& delta);

// "{base}/v1/projects/{cloud project}/databases/(default)/documents/projects/{name}/deltas",
// both names percent-encoded; trailing slashes of the base are dropped.
std::string delta_url(std::string_view base_url, std::string_view cloud_project,
                      std::string_view project_name);

// One sync step of the project `root` against its open local index `index`.
//
// Skips (logged at debug level, success): the manifest's cloud_sync_mode is not exactly "auto";
// the ledger is empty; the store is not configured; the newest entry is the last one uploaded;
// the last upload is less than a minute old by `clock` (a recorded time in the future does not
// hold uploads back). Otherwise POSTs the delta; a transport failure or a status outside 2xx is
// logged as a warning and the call succeeds with nothing recorded. After a 2xx answer the
// upload is recorded, then a notification is shown through `toasts`.
//
// Throws ContextError: "Could not load manifest for cloud sync" over the load error; the
// check_base_url error of a configured URL that is not allowed; the database error of creating
// or reading the table, or of recording an upload (then no notification is shown).
void sync_ledger_delta_to_cloud(const fs::path& root, sqlite::Database& index,
                                const Settings& settings, http::Client& client,
                                toast::ToastBackend& toasts, const Clock& clock);

// The same with a fresh CurlClient (kUploadTimeouts) and the system clock.
void sync_ledger_delta_to_cloud(const fs::path& root, sqlite::Database& index,
                                const Settings& settings, toast::ToastBackend& toasts);

}  // namespace korvel::cloud_sync
