#pragma once
// The integration bridge: plain HTTP/1.1 on 127.0.0.1 through which a local tool fetches the
// session context (`GET /v1/context`) or the live focus stream (`GET /v1/context/stream`) of one
// project, with the bearer token of `.korvel/bridge_token`.
//
// One request per connection, one hand-written response, then the connection is closed. The
// head is read up to its blank line, at most kMaxHeadBytes and kHeadTimeout; the request is then
// judged on what came. Authorization comes first: a head line whose lower-cased form starts with
// "authorization:" and whose last white-space separated word is the token (compared in constant
// time) authorizes; lines after the blank line never do. Routing compares the whole path of a GET,
// case-sensitively and without its query: "/v1/context/stream" is the stream, "/v1/context" the
// context, any other path ("/v1/contextual", "/v1/context/", "/v1/context/streaming") or method is
// 404.
//
// Starting it from the `watch --bridge` arm:
//
//   auto bridge = bridge::start(runtime, root, env.folders, env.settings.bridge_port, out);
//   ... run the watch loop; the bridge serves on the runtime's workers meanwhile ...
//   bridge->stop();                                   // or let the destructor stop it
//
// `start` binds 127.0.0.1 on the port of the KORVEL_BRIDGE_PORT setting it is given (default 8089)
// first and only then writes a new token to `.korvel/bridge_token` (mode 0600, replaced atomically,
// never through a symbolic link), so a start that cannot bind (another watcher of the project holds
// the port) leaves the running bridge's token in place. A missing `.korvel/.gitignore` is created
// first, listing `bridge_token`, so the token stays out of commits. It then logs "Bridge token
// written to: {path}" at info level and prints "  🌐 Integration Bridge:
// http://127.0.0.1:{port}/v1/context\n". The token is never printed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/console.hpp"
#include "base/runtime.hpp"
#include "platform/home.hpp"

namespace korvel::bridge {

namespace fs = std::filesystem;

inline constexpr std::uint16_t kDefaultPort = 8089;
inline constexpr std::string_view kBindAddress = "127.0.0.1";
// A head larger than this is judged on its first kMaxHeadBytes.
inline constexpr std::size_t kMaxHeadBytes = 8192;
// A head not complete by then is judged on what came.
inline constexpr std::chrono::milliseconds kHeadTimeout{std::chrono::seconds(5)};
// How long a peer may take to accept the response before the connection is reset.
inline constexpr std::chrono::milliseconds kWriteTimeout{std::chrono::seconds(60)};

// The responses whose bytes are fixed.
inline constexpr std::string_view kUnauthorizedResponse =
    "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n"
    "Unauthorized: Invalid or missing Bearer token.\n";
inline constexpr std::string_view kNotFoundResponse =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nNot Found";

// `<root>/.korvel/bridge_token`.
fs::path token_path(const fs::path& root);

// The port a KORVEL_BRIDGE_PORT setting names: kDefaultPort when unset or empty, 0 for a free
// port. Throws ContextError "Invalid KORVEL_BRIDGE_PORT: {}" for anything but a decimal number
// up to 65535.
std::uint16_t port_from_setting(const std::optional<std::string>& setting);

// Whether a line of `head` authorizes with `token` (see the top of this file). `head` is the text
// before the blank line. Pure.
bool authorizes(std::string_view head, std::string_view token);

// Where a request goes: `request` is its text from the start (all that was read), `head` its
// text before the blank line (all that was read when none came). Authorization is decided
// before the route. Pure.
enum class Route { Unauthorized, Context, Stream, NotFound };
Route route(std::string_view request, std::string_view head, std::string_view token);

// "HTTP/1.1 200 OK ..." and "HTTP/1.1 500 Internal Server Error ..." with `body`.
std::string ok_response(std::string_view body);
std::string error_response(std::string_view body);

// The responses of the two document routes for the project at `root`, built now: 200 with the
// wrapped document, or 500 with the error's outer message. Block on file and database I/O. The
// stream reads the registry of `folders`.
std::string context_response(const fs::path& root);
std::string stream_response(const fs::path& root, const platform::UserFolders& folders);

// The running bridge of one project root. Its accepting and every connection run on the
// runtime's I/O workers, with the documents built on the blocking pool, so it answers while the
// thread that started it is busy.
class Bridge {
 public:
  // Binds 127.0.0.1:`port` (0 picks a free one), then writes a new token to the token file and
  // logs its path. Throws ContextError "Failed to bind loopback address for the AI Integration
  // Bridge" over the socket error (the token file untouched), or the I/O error of creating
  // `.korvel` or writing the token, or "Refusing to follow a symbolic link: {path}" for a link at
  // the token file or at `.korvel` (nothing left bound, nothing outside the project touched).
  Bridge(runtime::Runtime& runtime, fs::path root, platform::UserFolders folders,
         std::uint16_t port);
  // Stops, as stop() does.
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // The bound port.
  std::uint16_t port() const;
  // "  🌐 Integration Bridge: http://127.0.0.1:{port}/v1/context\n", the globe in green.
  std::string banner() const;

  // Stops accepting, closes every connection and waits for the connection tasks (a document in
  // progress is finished, its response dropped). Idempotent; any thread but a runtime worker.
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The bridge start of `watch --bridge`: a Bridge on the port port_from_setting() reads from
// `port_setting`, with its banner written to `out`. Throws what port_from_setting() and the Bridge
// constructor throw.
std::unique_ptr<Bridge> start(runtime::Runtime& runtime, const fs::path& root,
                              const platform::UserFolders& folders,
                              const std::optional<std::string>& port_setting, console::Output& out);

}  // namespace korvel::bridge
