// Placeholder until the HTTP server lands.
#include "base/error.hpp"
#include "portal/portal_api.hpp"

namespace korvel::portal_api {

bool is_json_content_type(std::string_view) { return false; }

void start_portal_server(std::uint16_t, console::Output&, const platform::UserFolders&,
                         const Clock&, const fs::path&) {
  throw ContextError("the portal server is not available yet");
}

}  // namespace korvel::portal_api
