// Placeholder until the developer views land.
#include "portal/portal_api.hpp"

namespace korvel::portal_api {

Reply dev_stats(const PortalState&) { return empty_reply(501); }
Reply list_projects(const PortalState&) { return empty_reply(501); }
Reply export_project_context(const PortalState&, std::string_view) { return empty_reply(501); }
Reply project_agents(std::string_view) { return empty_reply(501); }
Reply list_machines() { return empty_reply(501); }
Reply search_memory(std::string_view) { return empty_reply(501); }

}  // namespace korvel::portal_api
