// How a request finds its route: whole path segments only, never a prefix.
#include "portal/portal_routes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::portal_api {
namespace {

using portal_routes::match_route;
using portal_routes::Route;
using portal_routes::RouteMatch;

using Outcome = RouteMatch::Outcome;

TEST(PortalRoutes, PathsMatchWholeSegmentsOnly) {
  const std::vector<Route> routes = portal_routes::table();
  struct Case {
    std::string method;
    std::string path;
    Outcome outcome;
    std::string route_path = {};  // the route found
    std::string id = {};
  };
  const std::vector<Case> cases = {
      {"GET", "/api/v1/dev/stats", Outcome::Found, "/api/v1/dev/stats"},
      {"HEAD", "/api/v1/health", Outcome::Found, "/api/v1/health"},
      {"POST", "/api/v1/dev/hubs/sync", Outcome::Found, "/api/v1/dev/hubs/sync"},
      {"GET", "/api/v1/dev/projects/p%2D1/agents", Outcome::Found,
       "/api/v1/dev/projects/:id/agents", "p-1"},
      {"PUT", "/api/v1/dev/hubs", Outcome::MethodNotAllowed},
      // Longer, shorter or padded paths are no route's: the static files answer them.
      {"GET", "/api/v1/dev/statsXYZ", Outcome::None},
      {"GET", "/api/v1/dev/stats/", Outcome::None},
      {"GET", "/api/v1/dev/stats/x", Outcome::None},
      {"GET", "/api/v1/healthz", Outcome::None},
      {"GET", "/api/v1/dev/hubsync", Outcome::None},
      {"POST", "/api/v1/dev/hubs/syncX", Outcome::None},
      {"POST", "/api/v1/dev/hubs/sync/", Outcome::None},
      {"GET", "/api/v1/dev/projects//agents", Outcome::None},
      {"GET", "/api/v1/dev/projects/p/agentsX", Outcome::None},
      {"GET", "/api/v1/dev/projects/p/agents/x", Outcome::None},
      {"GET", "/API/v1/dev/stats", Outcome::None},
      {"GET", "api/v1/dev/stats", Outcome::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const RouteMatch match = match_route(routes, c.method, c.path);
    EXPECT_EQ(match.outcome, c.outcome);
    if (c.outcome != Outcome::Found) continue;
    ASSERT_NE(match.route, nullptr);
    EXPECT_EQ(match.route->path, c.route_path);
    EXPECT_EQ(match.id, c.id);
  }
}

}  // namespace
}  // namespace korvel::portal_api
