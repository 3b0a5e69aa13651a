#pragma once
// The developer views: statistics and the project list from the global registry (read only),
// the statistics' totals from the projects' own indexes and the sessions store, and the context
// export, agent history, machine list and memory search from built-in sample rows with only the
// request's own values mixed in. The registry views mark an answer of sample rows with the header
// X-Korvel-Data: sample.

#include <string_view>

#include "portal/portal_api.hpp"

namespace korvel::dev_views {

using portal_api::PortalState;
using portal_api::Reply;

// `query` is the raw query string without "?" (empty when the target has none); `id` the path
// parameter, already percent-decoded.
//
// The two registry views answer the built-in sample data, marked with portal_api::kDataHeader, only
// when there is no registry or it is not a database (a FIFO or other non-file in its place counts
// as one); a registry that opens but cannot be read (locked, unreadable) answers 0 and [].
Reply dev_stats(const PortalState& state);      // GET /api/v1/dev/stats
Reply list_projects(const PortalState& state);  // GET /api/v1/dev/projects
Reply export_project_context(const PortalState& state, std::string_view id);  // .../:id/context
Reply project_agents(std::string_view id);                                    // .../:id/agents
Reply list_machines();                        // GET /api/v1/dev/machines
Reply search_memory(std::string_view query);  // GET /api/v1/dev/memory/search

}  // namespace korvel::dev_views
