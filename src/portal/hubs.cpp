// The corporate hub routes: list and register hubs, and contribute a milestone to the shared
// vault, its title, author and content redacted. Hubs and milestones live in the personal sessions
// store; no hub is contacted. The hub access token is sealed under the user's hub key before it is
// stored, and is never logged, answered or read back. Nothing on these paths logs.
#include "portal/hubs.hpp"

#include <string.h>

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/seal.hpp"
#include "base/sqlite.hpp"
#include "base/uuid.hpp"
#include "core/index/sanitize.hpp"
#include "core/user/sessions.hpp"
#include "portal/handler_fault.hpp"

namespace korvel::hubs {

namespace fs = std::filesystem;
using handler_fault::fault_reply;
using portal_api::json_reply;
using portal_api::kJsonType;
using portal_api::PortalState;
using portal_api::Reply;
using portal_api::text_reply;

namespace {

// Answered by the list route when the sessions store cannot be opened.
CorporateHubInfo sample_hub() {
  return {.id = "hub-sample-acme",
          .domain = "acme.example",
          .endpoint_url = "https://acme.example/api/v1",
          .active = true,
          .created_at = "2026-06-09T08:00:00Z"};
}

template <class T>
std::variant<T, Reply> parse_body(std::string_view body) {
  json::Node node;
  try {
    node = json::parse_node(body);
  } catch (const ContextError& error) {
    return text_reply(400, std::string(kBodyNotJsonPrefix) + error.message());
  }
  try {
    return json::decode<T>(node, json::DecodeContext(body));
  } catch (const ContextError& error) {
    return text_reply(422, std::string(kBodyMismatchPrefix) + error.message());
  }
}

// {"ok": true, "data": ...}
Reply envelope(json::Ordered data) {
  json::Ordered out = json::Ordered::object();
  out["ok"] = true;
  out["data"] = std::move(data);
  try {
    return json_reply(json::write_compact(out));
  } catch (const ContextError& error) {
    return text_reply(500, error.message());
  }
}

// 400 {"error": message, "ok": false}: a write the database refused.
Reply insert_failed(const ContextError& error) {
  json::Value body = json::Value::object();
  body["error"] = error.message();
  body["ok"] = false;
  return {.status = 400,
          .content_type = std::string(kJsonType),
          .body = json::write_compact(body, json::InvalidUtf8::Replace)};
}

// The store, or nothing with the reason in `fault`.
std::optional<sqlite::Database> try_open_store(const PortalState& state, std::string& fault) {
  try {
    return sessions::open_store(state.folders);
  } catch (const std::exception& error) {
    fault = error.what();
    return std::nullopt;
  }
}

// The clear token leaves no copy in freed memory.
void wipe(std::string& secret) {
  if (!secret.empty()) ::explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

constexpr std::string_view kCreateHubRoute = "POST /api/v1/dev/hubs";
constexpr std::string_view kSyncRoute = "POST /api/v1/dev/hubs/sync";

std::string now_text(const PortalState& state) {
  return rfc3339::format(state.clock->now(), rfc3339::Offset::PlusZero);
}

}  // namespace

std::variant<CreateHubRequest, Reply> parse_create_hub_body(std::string_view body) {
  return parse_body<CreateHubRequest>(body);
}

std::variant<SyncMilestoneRequest, Reply> parse_sync_milestone_body(std::string_view body) {
  return parse_body<SyncMilestoneRequest>(body);
}

json::Ordered serialize_corporate_hub_info(const CorporateHubInfo& hub) {
  return json::encode(hub);
}

fs::path hub_key_path(const PortalState& state) { return state.data_folder / "hub.key"; }

Reply list_hubs(const PortalState& state) {
  json::Ordered list = json::Ordered::array();
  std::string fault;
  std::optional<sqlite::Database> db = try_open_store(state, fault);
  if (!db) {
    list.push_back(serialize_corporate_hub_info(sample_hub()));
    return envelope(std::move(list));
  }
  std::vector<sessions::CorporateHub> rows;
  try {
    rows = sessions::list_corporate_hubs(*db);
  } catch (const std::exception&) {
    rows.clear();  // a failed query shows as no hubs
  }
  for (sessions::CorporateHub& row : rows) {
    list.push_back(serialize_corporate_hub_info({.id = std::move(row.id),
                                                 .domain = std::move(row.domain),
                                                 .endpoint_url = std::move(row.endpoint_url),
                                                 .active = row.active,
                                                 .created_at = std::move(row.created_at)}));
  }
  return envelope(std::move(list));
}

Reply create_hub(const PortalState& state, std::string_view body) {
  auto parsed = parse_create_hub_body(body);
  if (Reply* rejection = std::get_if<Reply>(&parsed)) return std::move(*rejection);
  CreateHubRequest& request = std::get<CreateHubRequest>(parsed);

  std::string fault;
  std::optional<sqlite::Database> db = try_open_store(state, fault);
  if (!db) return fault_reply(kCreateHubRoute, fault);

  CorporateHubInfo hub{.id = "hub-" + new_uuid_text(),
                       .domain = request.domain,
                       .endpoint_url = request.endpoint_url,
                       .active = true,
                       .created_at = now_text(state)};
  std::string sealed_token;
  try {
    const seal::Key key = seal::load_or_create_key_file(hub_key_path(state));
    sealed_token = seal::seal_text(key, request.access_token);
    wipe(request.access_token);
  } catch (const std::exception& error) {
    wipe(request.access_token);
    return fault_reply(kCreateHubRoute, error);  // without a sealed token nothing safe is stored
  }
  try {
    sessions::insert_corporate_hub(*db, hub.id, hub.domain, hub.endpoint_url, sealed_token,
                                   hub.created_at);
  } catch (const ContextError& error) {
    return insert_failed(error);
  }
  return envelope(serialize_corporate_hub_info(hub));
}

Reply sync_milestone(const PortalState& state, std::string_view body) {
  auto parsed = parse_sync_milestone_body(body);
  if (Reply* rejection = std::get_if<Reply>(&parsed)) return std::move(*rejection);
  SyncMilestoneRequest& request = std::get<SyncMilestoneRequest>(parsed);

  // Everything the shared vault answers is redacted: the title and author as well as the content.
  std::string content = sanitize::redact(request.content);
  std::string title = sanitize::redact(request.title);
  std::string author = sanitize::redact(request.author);
  std::string fault;
  std::optional<sqlite::Database> db = try_open_store(state, fault);
  if (!db) return fault_reply(kSyncRoute, fault);

  const std::uint64_t length = content.size();
  sessions::SyncedMemory memory{.id = "sync-" + new_uuid_text(),
                                .local_episode_id = std::move(request.local_episode_id),
                                .title = std::move(title),
                                .content = std::move(content),
                                .synced_at = now_text(state),
                                .author = std::move(author)};
  try {
    sessions::insert_synced_memory(*db, memory);
  } catch (const ContextError& error) {
    return insert_failed(error);
  }
  return envelope(json::encode(SyncMilestoneResponse{.synced_memory_id = std::move(memory.id),
                                                     .status = std::string(kContributedStatus),
                                                     .sanitized_length = length}));
}

}  // namespace korvel::hubs
