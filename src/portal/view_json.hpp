#pragma once
// The envelope every view answer is wrapped in, and the step from a record to its 200 reply.

#include <string_view>
#include <tuple>
#include <utility>

#include "base/json.hpp"
#include "portal/portal_api.hpp"

namespace korvel::view_json {

using portal_api::json_reply;
using portal_api::Reply;

// {"ok":true,"data":...}
template <class T>
struct ApiResponse {
  bool ok = true;
  T data;

  static constexpr std::string_view json_name = "ApiResponse";
  static auto json_fields() {
    return std::make_tuple(json::field("ok", &ApiResponse::ok),
                           json::field("data", &ApiResponse::data));
  }
};

// 200 with `data` in the envelope, as compact JSON.
template <class T>
Reply envelope_reply(T data) {
  const ApiResponse<T> response{.ok = true, .data = std::move(data)};
  return json_reply(json::write_compact(json::encode(response)));
}

}  // namespace korvel::view_json
