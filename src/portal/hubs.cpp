// Placeholder until the corporate hub routes land.
#include "portal/portal_api.hpp"

namespace korvel::portal_api {

Reply list_hubs(const PortalState&) { return empty_reply(501); }
Reply create_hub(const PortalState&, std::string_view) { return empty_reply(501); }
Reply sync_milestone(const PortalState&, std::string_view) { return empty_reply(501); }

}  // namespace korvel::portal_api
