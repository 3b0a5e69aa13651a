#include "base/settings.hpp"

#include <cstdlib>

namespace korvel {

namespace {

Settings::Value variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

Settings read_settings() {
  return Settings{.mcp_bind = variable("KORVEL_MCP_BIND"),
                  .bridge_port = variable("KORVEL_BRIDGE_PORT"),
                  .portal_bind = variable("KORVEL_PORTAL_BIND"),
                  .portal_dir = variable("KORVEL_PORTAL_DIR"),
                  .portal_page_url = variable("KORVEL_PORTAL_PAGE_URL"),
                  .cloud_store_url = variable("KORVEL_CLOUD_STORE_URL"),
                  .cloud_project = variable("KORVEL_CLOUD_PROJECT"),
                  .identity_url = variable("KORVEL_IDENTITY_URL"),
                  .web_api_key = variable("KORVEL_WEB_API_KEY"),
                  .zidavera_password = variable("ZIDAVERA_PASSWORD"),
                  .path = variable("PATH"),
                  .dbus_session_bus_address = variable("DBUS_SESSION_BUS_ADDRESS"),
                  .xdg_runtime_dir = variable("XDG_RUNTIME_DIR"),
                  .computername = variable("COMPUTERNAME"),
                  .hostname = variable("HOSTNAME"),
                  .username = variable("USERNAME"),
                  .user = variable("USER"),
                  .home = variable("HOME"),
                  .xdg_config_home = variable("XDG_CONFIG_HOME"),
                  .antigravity_ki_dir = variable("ANTIGRAVITY_KI_DIR")};
}

}  // namespace korvel
