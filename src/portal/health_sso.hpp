#pragma once
// The health probe and the SSO check of the sign-in page. Neither touches a file or a database.

#include <string_view>

#include "portal/portal_api.hpp"

namespace korvel::health_sso {

using portal_api::Reply;

// `query` is the raw query string without "?" (empty when the target has none).
Reply health();                           // GET /api/v1/health
Reply check_sso(std::string_view query);  // GET /api/v1/auth/sso/check

}  // namespace korvel::health_sso
