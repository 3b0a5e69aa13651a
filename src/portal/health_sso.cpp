// Placeholder until the health and SSO routes land.
#include "portal/portal_api.hpp"

namespace korvel::portal_api {

Reply health() { return empty_reply(501); }
Reply check_sso(std::string_view) { return empty_reply(501); }

}  // namespace korvel::portal_api
