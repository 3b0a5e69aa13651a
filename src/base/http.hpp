#pragma once
// Outbound HTTP for the cloud calls (sign-in, the ledger document, change deltas).
//
// `Client` is the seam: commands and background steps take a `Client&`, the real one is
// `CurlClient` (libcurl with OpenSSL, certificates checked, redirects not followed, bounded
// time-outs, loopback never proxied) and tests pass a client aimed at a fake service on
// 127.0.0.1. Base URLs come from settings and must be https://, or http:// for a loopback host.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";  // "GET", "POST", "PATCH", ...
  std::string url;
  std::vector<Header> headers;
  std::string body;  // sent whenever it is not empty, or the method is not GET
};

struct Response {
  long status = 0;
  std::vector<Header> headers;  // in the order received, names as sent
  std::string body;
};

struct Timeouts {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds total{30'000};
};

inline constexpr std::size_t kMaxResponseBytes = 16u << 20;

class Client {
 public:
  virtual ~Client() = default;
  // Sends `request` and returns whatever status the server answered. Throws ContextError when no
  // answer arrives: "HTTP request failed: <reason>" (connection refused, time-out, TLS failure,
  // an answer over kMaxResponseBytes, libcurl missing).
  virtual Response send(const Request& request) = 0;
};

// The libcurl client. Safe to use from one thread at a time; make one per thread otherwise.
// libcurl is loaded on the first request of the process, not at start or by the constructor; a
// missing libcurl fails each `send` with "HTTP request failed: libcurl is unavailable: <reason>".
class CurlClient final : public Client {
 public:
  explicit CurlClient(Timeouts timeouts = {});
  ~CurlClient() override;
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  Response send(const Request& request) override;

 private:
  Timeouts timeouts_;
  void* handle_ = nullptr;  // CURL*, made by the first send and reused so connections are kept
                            // alive between calls
};

// Checks a base URL taken from a setting: an absolute http(s) URL with a host, https:// unless
// the host is loopback (localhost, 127.0.0.0/8, [::1]). Throws ContextError naming the setting:
// "{setting} must be an https:// URL (http:// only for a loopback host): {url}". The URL is read
// by libcurl's own parser, so this loads libcurl; without it, throws ContextError
// "libcurl is unavailable: <reason>".
void check_base_url(std::string_view setting, std::string_view url);

// True for "localhost", any 127.x.y.z and "::1" / "[::1]".
bool is_loopback_host(std::string_view host);

// Percent-encodes everything but the unreserved characters (A-Z a-z 0-9 - . _ ~), so the text
// can stand in one path segment or query value.
std::string percent_encode(std::string_view text);

namespace detail {

// Why the shared library `library` cannot serve the client as libcurl (it cannot be loaded, a
// function the client calls is missing, or its initialisation failed), or empty when it can.
// The client itself loads "libcurl.so.4" once per process.
std::string library_problem(const char* library);

}  // namespace detail

}  // namespace korvel::http
