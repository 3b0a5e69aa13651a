#pragma once
// The one way a handler answers an unexpected fault: a warning naming the route and the fault,
// then 500 with no body. The route is the handler's own ("POST /api/v1/dev/hubs"); the fault
// text is an exception's own message, cut to a bounded length. Handlers catch only around work
// that does not quote the request body or a secret into its errors, so neither reaches the log.

#include <exception>
#include <string_view>

#include "portal/portal_api.hpp"

namespace korvel::handler_fault {

using portal_api::Reply;

// Logs "<route> failed: <fault>; answered 500" at warn and returns empty_reply(500).
Reply fault_reply(std::string_view route, std::string_view fault);
Reply fault_reply(std::string_view route, const std::exception& error);

}  // namespace korvel::handler_fault
