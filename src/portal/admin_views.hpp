#pragma once
// The administration views: statistics and the newest entries of the audit log. They only
// read the log (the audit module's path and line reader); its chain is verified by the `audit`
// command, not here.

#include <string_view>

#include "portal/portal_api.hpp"

namespace korvel::admin_views {

using portal_api::PortalState;
using portal_api::Reply;

// `query` is the raw query string without "?" (empty when the target has none).
Reply admin_stats(const PortalState& state);                          // GET /api/v1/admin/stats
Reply admin_audit(const PortalState& state, std::string_view query);  // GET /api/v1/admin/audit

}  // namespace korvel::admin_views
