#pragma once
// Every setting this system reads from the process environment, read once at start-up.
//
// The front end reads them with `read_settings` and hands the value down; modules take the fields
// they need as parameters or options, so nothing below the front end reads the environment and
// tests pass settings in instead of changing the process. Each field holds the variable's text as
// it stands (none when unset); what an empty or malformed value means is the reading module's
// rule.

#include <optional>
#include <string>

namespace korvel {

struct Settings {
  using Value = std::optional<std::string>;

  Value mcp_bind{};           // KORVEL_MCP_BIND: the address `start-server` binds
  Value bridge_port{};        // KORVEL_BRIDGE_PORT: the integration bridge's port
  Value portal_bind{};        // KORVEL_PORTAL_BIND: the address the portal binds
  Value portal_dir{};         // KORVEL_PORTAL_DIR: the folder the portal's pages come from
  Value portal_page_url{};    // KORVEL_PORTAL_PAGE_URL: the portal page the tray and login name
  Value cloud_store_url{};    // KORVEL_CLOUD_STORE_URL: base URL of the document store
  Value cloud_project{};      // KORVEL_CLOUD_PROJECT: the store's project identifier
  Value identity_url{};       // KORVEL_IDENTITY_URL: base URL of the identity service
  Value web_api_key{};        // KORVEL_WEB_API_KEY: the identity service's key; never logged
  Value zidavera_password{};  // ZIDAVERA_PASSWORD: the sign-in password; never logged

  Value path{};                      // PATH
  Value dbus_session_bus_address{};  // DBUS_SESSION_BUS_ADDRESS
  Value xdg_runtime_dir{};           // XDG_RUNTIME_DIR

  // The machine's and the user's names as the environment gives them (the project record's
  // machine identity).
  Value computername{};  // COMPUTERNAME
  Value hostname{};      // HOSTNAME
  Value username{};      // USERNAME
  Value user{};          // USER

  // The user's folders (platform/home resolves them).
  Value home{};                // HOME
  Value xdg_config_home{};     // XDG_CONFIG_HOME
  Value antigravity_ki_dir{};  // ANTIGRAVITY_KI_DIR

  friend bool operator==(const Settings&, const Settings&) = default;
};

// The settings as the process environment holds them now. Throws nothing but std::bad_alloc.
Settings read_settings();

}  // namespace korvel
