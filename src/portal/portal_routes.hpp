#pragma once
// The portal's route table and how a request finds its route. The table is a value so that
// tests can serve it with a handler of their own in place of a real one; the server matches
// requests against whatever table it was given.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "portal/portal_api.hpp"

namespace korvel::portal_routes {

using portal_api::PortalState;
using portal_api::Reply;

// What a handler gets of its request.
struct RequestParts {
  std::string_view query;  // the raw query string without "?", empty when there is none
  std::string id;          // the percent-decoded `:id` segment, empty for routes without one
  std::string body;        // the whole body, for the routes that read one
};

struct Route {
  std::string_view method;  // "GET" or "POST"; a GET route also answers HEAD
  std::string_view path;    // "/api/v1/..."; a segment ":id" matches any one segment
  // Whether the route reads a JSON body (checked and bounded before the handler runs).
  bool json_body = false;
  std::function<Reply(const PortalState& state, const RequestParts& request)> handler;
};

// The thirteen routes, in the order the router registers them.
std::vector<Route> table();

struct RouteMatch {
  enum class Outcome {
    None,              // no route has this path: the static files serve it
    Found,             // `route` serves it, with `id` decoded
    MethodNotAllowed,  // 405; `allow` lists the methods the path has, as "GET,HEAD,POST"
    BadParameter,      // 400 with `message`: the decoded `:id` segment is not UTF-8
  };
  Outcome outcome = Outcome::None;
  const Route* route = nullptr;
  std::string id;
  std::string allow;
  std::string message;
};

// The route of `method` and `path` (raw, without the query string) in `routes`. Literal segments
// are compared as sent; the `:id` segment is decoded only once path and method match.
RouteMatch match_route(const std::vector<Route>& routes, std::string_view method,
                       std::string_view path);

}  // namespace korvel::portal_routes
