#include "portal/admin_views.hpp"

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "core/user/audit.hpp"
#include "portal/audit_view.hpp"
#include "portal/handler_fault.hpp"
#include "portal/portal_api.hpp"
#include "portal/query_string.hpp"
#include "portal/view_json.hpp"

namespace korvel::admin_views {

namespace fs = std::filesystem;
using audit_view::AuditWalk;
using audit_view::count_audit_lines;
using audit_view::next_audit_entry;
using handler_fault::fault_reply;
using portal_api::json_reply;
using portal_api::PortalState;
using portal_api::Reply;
using query_string::extract_search_query;
using query_string::query_rejection;
using query_string::SearchQuery;

namespace {

constexpr std::uint32_t kDefaultAuditLimit = 50;
// The most entries one answer holds; a larger `limit` is clamped to it, so that no request can
// make the portal hold the whole log.
constexpr std::uint32_t kMaxAuditLimit = 1000;

struct AdminStats {
  std::uint64_t audit_events_total = 0;
  std::uint32_t deployments_online = 0;

  static constexpr std::string_view json_name = "AdminStats";
  static auto json_fields() {
    return std::make_tuple(json::field("audit_events_total", &AdminStats::audit_events_total),
                           json::field("deployments_online", &AdminStats::deployments_online));
  }
};

fs::path audit_log_of(const PortalState& state) { return audit::audit_log_path(state.folders); }

}  // namespace

Reply admin_stats(const PortalState& state) {
  try {
    return view_json::envelope_reply(AdminStats{
        .audit_events_total = count_audit_lines(audit_log_of(state)), .deployments_online = 1});
  } catch (const std::exception& error) {
    return fault_reply("GET /api/v1/admin/stats", error);
  }
}

Reply admin_audit(const PortalState& state, std::string_view query) {
  SearchQuery decoded;
  try {
    decoded = extract_search_query(query);
  } catch (const ContextError& error) {
    return query_rejection(error.message());
  }
  try {
    const std::uint32_t limit =
        std::min(decoded.limit.value_or(kDefaultAuditLimit), kMaxAuditLimit);
    AuditWalk walk(audit_log_of(state), limit);
    json::Ordered entries = json::Ordered::array();
    while (auto entry = next_audit_entry(walk)) entries.push_back(audit_view::entry_json(*entry));
    if (walk.failed()) entries.clear();  // a log that could not be read counts as empty
    const json::Ordered envelope = {{"ok", true}, {"data", std::move(entries)}};
    return json_reply(json::write_compact(envelope));
  } catch (const std::exception& error) {
    return fault_reply("GET /api/v1/admin/audit", error);
  }
}

}  // namespace korvel::admin_views
