#include "portal/portal_routes.hpp"

#include "base/text.hpp"
#include "portal/admin_views.hpp"
#include "portal/dev_views.hpp"
#include "portal/health_sso.hpp"
#include "portal/http_rules.hpp"
#include "portal/hubs.hpp"

namespace korvel::portal_routes {

using portal_api::PortalState;

namespace {

constexpr std::string_view kParameter = ":id";
constexpr std::string_view kBadParameterText = "Invalid URL: the `id` segment is not valid UTF-8";

// Whether `path` has the shape of `pattern`; the raw `:id` segment goes to `id`.
bool same_shape(std::string_view pattern, std::string_view path, std::string_view& id) {
  const std::vector<std::string_view> want = text::split(pattern, '/');
  const std::vector<std::string_view> have = text::split(path, '/');
  if (want.size() != have.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i] == kParameter) {
      if (have[i].empty()) return false;
      id = have[i];
    } else if (want[i] != have[i]) {
      return false;
    }
  }
  return true;
}

void add_allowed(std::string& allow, std::string_view method) {
  const auto add = [&allow](std::string_view name) {
    if (allow.find(name) != std::string::npos) return;
    if (!allow.empty()) allow += ',';
    allow += name;
  };
  add(method);
  if (method == "GET") add("HEAD");
}

}  // namespace

std::vector<Route> table() {
  using P = const PortalState&;
  using R = const RequestParts&;
  return {
      {"GET", "/api/v1/health", false, [](P, R) { return health_sso::health(); }},
      {"GET", "/api/v1/auth/sso/check", false,
       [](P, R r) { return health_sso::check_sso(r.query); }},
      {"GET", "/api/v1/dev/stats", false, [](P s, R) { return dev_views::dev_stats(s); }},
      {"GET", "/api/v1/dev/projects", false, [](P s, R) { return dev_views::list_projects(s); }},
      {"GET", "/api/v1/dev/projects/:id/context", false,
       [](P s, R r) { return dev_views::export_project_context(s, r.id); }},
      {"GET", "/api/v1/dev/projects/:id/agents", false,
       [](P, R r) { return dev_views::project_agents(r.id); }},
      {"GET", "/api/v1/dev/machines", false, [](P, R) { return dev_views::list_machines(); }},
      {"GET", "/api/v1/dev/memory/search", false,
       [](P, R r) { return dev_views::search_memory(r.query); }},
      {"GET", "/api/v1/dev/hubs", false, [](P s, R) { return hubs::list_hubs(s); }},
      {"POST", "/api/v1/dev/hubs", true, [](P s, R r) { return hubs::create_hub(s, r.body); }},
      {"POST", "/api/v1/dev/hubs/sync", true,
       [](P s, R r) { return hubs::sync_milestone(s, r.body); }},
      {"GET", "/api/v1/admin/stats", false, [](P s, R) { return admin_views::admin_stats(s); }},
      {"GET", "/api/v1/admin/audit", false,
       [](P s, R r) { return admin_views::admin_audit(s, r.query); }},
  };
}

RouteMatch match_route(const std::vector<Route>& routes, std::string_view method,
                       std::string_view path) {
  RouteMatch match;
  const std::string_view wanted = method == "HEAD" ? std::string_view("GET") : method;
  std::string_view raw_id;
  const Route* found = nullptr;
  bool path_known = false;
  for (const Route& route : routes) {
    std::string_view id;
    if (!same_shape(route.path, path, id)) continue;
    path_known = true;
    add_allowed(match.allow, route.method);
    if (found == nullptr && route.method == wanted) {
      found = &route;
      raw_id = id;
    }
  }
  if (!path_known) return match;
  if (found == nullptr) {
    match.outcome = RouteMatch::Outcome::MethodNotAllowed;
    return match;
  }
  match.allow.clear();
  if (!raw_id.empty()) {
    // A broken escape stands for itself; decoded bytes that are not UTF-8 refuse the request.
    std::string decoded = http_rules::percent_decode_lenient(raw_id);
    if (!text::is_valid_utf8(decoded)) {
      match.outcome = RouteMatch::Outcome::BadParameter;
      match.message = std::string(kBadParameterText);
      return match;
    }
    match.id = std::move(decoded);
  }
  match.outcome = RouteMatch::Outcome::Found;
  match.route = found;
  return match;
}

}  // namespace korvel::portal_routes
