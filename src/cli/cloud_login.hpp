#pragma once
// The `login` flow: password sign-in at the cloud identity service, then one ledger document in
// the cloud document store recording that this user synchronised the current project.
//
// Nothing is stored locally (the manifest's access time, written by every manifest load, aside).
// No password, token or key is ever logged or printed. Texts that come from the services (error
// bodies, decoder messages, the e-mail they answer) are cut to kMaxRemoteChars characters and
// shown with their control characters escaped (text::printable). Every setting, the fallback
// password included, comes from the run's settings (settings_from): nothing here reads the
// process environment.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/console.hpp"
#include "base/http.hpp"
#include "cli/command.hpp"

namespace korvel::cloud_login {

inline constexpr std::string_view kIdentityUrlSetting = "KORVEL_IDENTITY_URL";
inline constexpr std::string_view kStoreUrlSetting = "KORVEL_CLOUD_STORE_URL";
inline constexpr std::string_view kApiKeySetting = "KORVEL_WEB_API_KEY";
inline constexpr std::string_view kCloudProjectSetting = "KORVEL_CLOUD_PROJECT";
inline constexpr std::string_view kPortalPageSetting = "KORVEL_PORTAL_PAGE_URL";
inline constexpr std::string_view kDefaultCloudProject = "ai-korvel";
inline constexpr std::string_view kPasswordPrompt = "Firebase Password";
inline constexpr std::size_t kMaxRemoteChars = 500;

inline constexpr http::Timeouts kLoginTimeouts{std::chrono::seconds(10), std::chrono::seconds(30)};

struct Settings {
  std::string identity_url;  // base URL of the identity service
  std::string store_url;     // base URL of the document store
  std::string api_key;       // the identity service's web API key
  std::string cloud_project = std::string(kDefaultCloudProject);
  // Host of the web portal followed by "/portal", or "the web portal" when no page is set.
  std::string portal_address = "the web portal";
  // ZIDAVERA_PASSWORD: the password sent when the reader gives none; empty when unset.
  std::string fallback_password;
};

// The login's settings from the process's (unset and empty are alike). Throws ContextError
// "Cloud login is not configured: set NAME, NAME" naming the missing ones of the identity URL,
// store URL and API key in that order, or the check_base_url error of a URL not allowed.
Settings settings_from(const korvel::Settings& process);

// "{host}/portal" of a portal page URL (no scheme, no port, no path); "the web portal" when the
// URL has no host.
std::string portal_address(std::string_view page_url);

// Reads the password from the user. nullopt when there is no terminal or the prompt failed.
class PasswordReader {
 public:
  virtual ~PasswordReader() = default;
  virtual std::optional<std::string> read(std::string_view prompt) = 0;
};

// The hidden prompt on the controlling terminal, only when standard input is a terminal. Echo is
// turned off while the line is read and restored on every path, an interrupting signal included
// (restored from the handler, then the signal is raised again with its previous disposition).
class TerminalPasswordReader final : public PasswordReader {
 public:
  std::optional<std::string> read(std::string_view prompt) override;
};

// The hint shown for a sign-in error code (exact equality).
std::string hint_for(std::string_view code, std::string_view portal_address);

// A remote text as shown: invalid UTF-8 replaced, cut to kMaxRemoteChars characters, then
// text::printable (so the shown text may be longer than the cut).
std::string clean_remote_text(std::string_view text);

// {"email":..,"password":..,"returnSecureToken":true}, compact.
std::string sign_in_body(std::string_view email, std::string_view password);
// {"fields":{...}} with the members of `fields` in ascending order, compact.
std::string ledger_body(std::string_view email, std::string_view project_name,
                        std::string_view project_path, std::string_view timestamp);
// "{base}/v1/accounts:signInWithPassword?key={key}" (key percent-encoded).
std::string sign_in_url(std::string_view base_url, std::string_view api_key);
// "{base}/v1/projects/{project}/databases/(default)/documents/sync_ledgers/{document}", both
// names percent-encoded.
std::string ledger_url(std::string_view base_url, std::string_view cloud_project,
                       std::string_view document_id);

// The flow after the settings are read: password (the reader's answer; when it gives none or an
// empty one, the settings' fallback if that is valid UTF-8; else empty), sign-in, project
// (searched upward from `env`'s current folder), ledger. Progress lines go to `out`. Throws
// ContextError whose outermost message is the failure to show.
void login(std::string_view email, const Settings& settings, const cli::Env& env,
           PasswordReader& reader, http::Client& client, console::Output& out);

}  // namespace korvel::cloud_login
