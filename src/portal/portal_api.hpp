#pragma once
// The portal: the local HTTP back end of the browser dashboard. It answers the REST routes under
// /api/v1/ with JSON and serves the dashboard's pages (built into the executable, or a folder
// named by KORVEL_PORTAL_DIR) for every other path.
//
// This module holds what every part of the portal shares: the state of one server and the
// answer a handler gives. The handlers (health_sso, dev_views, hubs, admin_views) are plain
// functions from a request's decoded parts to a `Reply`, so that they can be tested without
// HTTP; the server (portal_server) routes to them (portal_routes), runs them on the blocking
// pool and adds the headers every answer carries. Handlers never throw: a fault they know of
// becomes its answer, and anything unexpected is the server's 500.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/console.hpp"
#include "base/time.hpp"
#include "platform/home.hpp"

namespace korvel::portal_api {

namespace fs = std::filesystem;

// Shared by every request of one server; never changed once built.
struct PortalState {
  fs::path data_folder;           // <home>/.korvel, or ./.korvel when there is no home folder
  fs::path global_index_path;     // data_folder / "global_index.sqlite"
  platform::UserFolders folders;  // for the sessions store and the hub key
  const Clock* clock = nullptr;   // the times written into answers and rows; never null
};

// The state for `folders` (no home folder: the data folder falls back to ./.korvel). Nothing is
// created or checked.
PortalState make_state(const platform::UserFolders& folders, const Clock& clock);

// One answer before the server adds the CORS headers and the framing.
struct Reply {
  unsigned status = 200;
  std::string content_type;  // empty: the answer carries no Content-Type (empty bodies)
  std::string body;
  // Header fields of the handler's own, written after the server's, in order.
  std::vector<std::pair<std::string, std::string>> headers = {};
};

// The header, and its value, on an answer of the two registry views made of built-in sample
// data rather than the user's registry.
inline constexpr std::string_view kDataHeader = "X-Korvel-Data";
inline constexpr std::string_view kSampleData = "sample";

inline constexpr std::string_view kJsonType = "application/json";
inline constexpr std::string_view kTextType = "text/plain; charset=utf-8";

// 200 with a compact JSON body.
Reply json_reply(std::string body);
// `status` with a text/plain body.
Reply text_reply(unsigned status, std::string body);
// `status` with no body and no Content-Type.
Reply empty_reply(unsigned status);

// ---- request bodies (the two POST routes) ----------------------------------------------------

// The largest body read; the server counts bytes while reading and stops at the first one over.
inline constexpr std::size_t kMaxBodyBytes = 2 * 1024 * 1024;
inline constexpr std::string_view kNotJsonText =
    "Expected request with `Content-Type: application/json`";  // 415
inline constexpr std::string_view kBodyTooLargeText =
    "Failed to buffer the request body: length limit exceeded";  // 413
inline constexpr std::string_view kBodyReadFailedPrefix =
    "Failed to buffer the request body: ";  // 400

// Whether a Content-Type header value names JSON: "application/json" or any application/*+json
// type, parameters allowed, case-insensitive. Checked before any body byte is read.
bool is_json_content_type(std::string_view content_type);

}  // namespace korvel::portal_api
