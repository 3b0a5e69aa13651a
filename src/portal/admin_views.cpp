// Placeholder until the administration views land.
#include "portal/portal_api.hpp"

namespace korvel::portal_api {

Reply admin_stats(const PortalState&) { return empty_reply(501); }
Reply admin_audit(const PortalState&, std::string_view) { return empty_reply(501); }

}  // namespace korvel::portal_api
