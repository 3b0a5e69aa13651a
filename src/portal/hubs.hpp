#pragma once
// Corporate hubs: the records of the three hub routes and how their bodies are decoded.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "base/json.hpp"
#include "portal/portal_api.hpp"

namespace korvel::hubs {

namespace fs = std::filesystem;

using portal_api::PortalState;
using portal_api::Reply;

struct CreateHubRequest {
  std::string domain;
  std::string endpoint_url;
  std::string access_token;

  static constexpr std::string_view json_name = "CreateHubRequest";
  static auto json_fields() {
    return std::make_tuple(json::field("domain", &CreateHubRequest::domain),
                           json::field("endpoint_url", &CreateHubRequest::endpoint_url),
                           json::field("access_token", &CreateHubRequest::access_token));
  }
};

struct SyncMilestoneRequest {
  std::string hub_id;
  std::optional<std::string> local_episode_id;  // absent or null: none
  std::string title;
  std::string content;
  std::string author;

  static constexpr std::string_view json_name = "SyncMilestoneRequest";
  static auto json_fields() {
    return std::make_tuple(
        json::field("hub_id", &SyncMilestoneRequest::hub_id),
        json::optional_field("local_episode_id", &SyncMilestoneRequest::local_episode_id),
        json::field("title", &SyncMilestoneRequest::title),
        json::field("content", &SyncMilestoneRequest::content),
        json::field("author", &SyncMilestoneRequest::author));
  }
};

struct CorporateHubInfo {
  std::string id;
  std::string domain;
  std::string endpoint_url;
  bool active = true;
  std::string created_at;

  static constexpr std::string_view json_name = "CorporateHubInfo";
  static auto json_fields() {
    return std::make_tuple(json::field("id", &CorporateHubInfo::id),
                           json::field("domain", &CorporateHubInfo::domain),
                           json::field("endpoint_url", &CorporateHubInfo::endpoint_url),
                           json::field("active", &CorporateHubInfo::active),
                           json::field("created_at", &CorporateHubInfo::created_at));
  }
};

struct SyncMilestoneResponse {
  std::string synced_memory_id;
  std::string status;
  std::uint64_t sanitized_length = 0;

  static constexpr std::string_view json_name = "SyncMilestoneResponse";
  static auto json_fields() {
    return std::make_tuple(
        json::field("synced_memory_id", &SyncMilestoneResponse::synced_memory_id),
        json::field("status", &SyncMilestoneResponse::status),
        json::field("sanitized_length", &SyncMilestoneResponse::sanitized_length));
  }
};

inline constexpr std::string_view kBodyNotJsonPrefix = "Failed to parse the request body as JSON: ";
inline constexpr std::string_view kBodyMismatchPrefix =
    "Failed to deserialize the JSON body into the target type: ";
inline constexpr std::string_view kContributedStatus = "CONTRIBUTED_AND_INDEXED";

// The request, or the rejection to answer: 400 for text that is not one JSON value, 422 for a
// value that does not fit the record (text/plain, the reader's message with its position).
std::variant<CreateHubRequest, Reply> parse_create_hub_body(std::string_view body);
std::variant<SyncMilestoneRequest, Reply> parse_sync_milestone_body(std::string_view body);

// One hub as written in the list and create answers.
json::Ordered serialize_corporate_hub_info(const CorporateHubInfo& hub);

// Where the key that seals hub access tokens lives: `hub.key` in the user's data folder.
fs::path hub_key_path(const PortalState& state);

// The three hub routes; `body` is the whole request body.
Reply list_hubs(const PortalState& state);                          // GET /api/v1/dev/hubs
Reply create_hub(const PortalState& state, std::string_view body);  // POST /api/v1/dev/hubs
Reply sync_milestone(const PortalState& state,
                     std::string_view body);  // POST /api/v1/dev/hubs/sync

}  // namespace korvel::hubs
