#include "agent/bridge.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "agent/stream.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/listener.hpp"
#include "base/log.hpp"
#include "base/runtime_asio.hpp"
#include "base/style.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "core/documents/session_context.hpp"
#include "core/paths/paths.hpp"
#include "core/project/manifest.hpp"

namespace korvel::bridge {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Waiting = listener::Connection::Waiting;

constexpr std::string_view kModule = "bridge";

// What every connection of one bridge shares, read-only.
struct Served {
  fs::path root;
  platform::UserFolders folders;
};
constexpr std::string_view kResponseNotTaken = "response not taken";
constexpr std::string_view kAuthorizationName = "authorization:";
// What is taken from the peer after the response, at most.
constexpr std::chrono::milliseconds kDrainTimeout{std::chrono::seconds(1)};
constexpr std::size_t kMaxDrainBytes = std::size_t{1} << 20;

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Compares without stopping at the first difference, so the time taken does not tell a peer how
// much of a guessed token was right. Only the length (public: every token has 36 characters)
// decides early.
bool equals_in_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference = static_cast<unsigned char>(
        difference | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  }
  return difference == 0;
}

bool line_authorizes(std::string_view line, std::string_view token) {
  if (line.size() < kAuthorizationName.size()) return false;
  for (std::size_t i = 0; i < kAuthorizationName.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kAuthorizationName[i]) return false;
  }
  std::size_t end = line.size();
  while (end > 0 && is_blank(line[end - 1])) --end;
  std::size_t begin = end;
  while (begin > 0 && !is_blank(line[begin - 1])) --begin;
  // A word that starts the line is the whole "Authorization:..." text, never a token.
  if (begin == 0) return false;
  return equals_in_constant_time(line.substr(begin, end - begin), token);
}

// Finds the blank line that ends a head as its bytes arrive; each byte is looked at once.
class HeadScanner {
 public:
  // Looks at the bytes of `bytes` not seen before; true once the blank line has come.
  bool scan(std::string_view bytes) {
    for (; scanned_ < bytes.size() && !end_; ++scanned_) {
      if (bytes[scanned_] != '\n') continue;
      std::size_t line_end = scanned_;
      if (line_end > line_start_ && bytes[line_end - 1] == '\r') --line_end;
      if (line_end == line_start_) {
        end_ = line_start_;
      } else {
        line_start_ = scanned_ + 1;
      }
    }
    return end_.has_value();
  }
  // Where the head ends: the start of its blank line, or `size` when none came.
  std::size_t head_size(std::size_t size) const { return end_.value_or(size); }

 private:
  std::size_t scanned_ = 0;
  std::size_t line_start_ = 0;
  std::optional<std::size_t> end_;
};

std::string response(std::string_view status_line, std::string_view body) {
  std::string bytes(status_line);
  bytes += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  bytes += body;
  return bytes;
}

// Cancels the socket's operations once `limit` has passed, unless destroyed first. Lives on the
// connection's strand, where its timer's handler runs too: while it lives the socket does.
class CancelAfter {
 public:
  CancelAfter(const asio::any_io_executor& executor, tcp::socket& socket,
              std::chrono::milliseconds limit)
      : timer_(executor), state_(std::make_shared<State>()) {
    timer_.expires_after(limit);
    timer_.async_wait([state = state_, &socket](const error_code& error) {
      if (error || state->done) return;
      state->passed = true;
      error_code ignored;
      socket.cancel(ignored);
    });
  }
  ~CancelAfter() {
    state_->done = true;
    timer_.cancel();
  }
  CancelAfter(const CancelAfter&) = delete;
  CancelAfter& operator=(const CancelAfter&) = delete;

  bool passed() const { return state_->passed; }

 private:
  struct State {
    bool done = false;
    bool passed = false;
  };
  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

// Reads the head; empty when the peer sent nothing or the read failed before the head could be
// judged.
asio::awaitable<std::string> read_head(tcp::socket& socket, listener::Connection& connection,
                                       std::size_t& head_size) {
  const CancelAfter deadline(co_await asio::this_coro::executor, socket, kHeadTimeout);
  std::string request;
  HeadScanner scanner;
  std::array<char, 4096> buffer;
  bool usable = true;
  while (request.size() < kMaxHeadBytes) {
    error_code error;
    const std::size_t want = std::min(buffer.size(), kMaxHeadBytes - request.size());
    const std::size_t n = co_await socket.async_read_some(
        asio::buffer(buffer.data(), want), asio::redirect_error(asio::use_awaitable, error));
    request.append(buffer.data(), n);
    if (scanner.scan(request)) break;
    if (error) {
      // End of stream and the deadline leave a head to judge; any other failure does not.
      usable = error == asio::error::eof || deadline.passed();
      break;
    }
  }
  if (!usable || connection.stopping()) request.clear();
  head_size = scanner.head_size(request.size());
  co_return request;
}

// After the response: ends the sending side and takes what the peer still sends (a body, the
// rest of a long head) for a while, so that closing with unread bytes does not reset the
// connection and destroy the response before the peer has read it.
asio::awaitable<void> finish(tcp::socket& socket) {
  error_code error;
  socket.shutdown(tcp::socket::shutdown_send, error);
  if (error) co_return;
  const CancelAfter deadline(co_await asio::this_coro::executor, socket, kDrainTimeout);
  std::array<char, 4096> buffer;
  std::size_t drained = 0;
  while (drained < kMaxDrainBytes) {
    drained += co_await socket.async_read_some(asio::buffer(buffer),
                                               asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
  }
}

// Serves one connection: one request, one response, then the listener closes it.
asio::awaitable<void> handle_connection(runtime::Runtime& runtime,
                                        std::shared_ptr<const Served> served,
                                        std::shared_ptr<const std::string> token,
                                        tcp::socket& socket, listener::Connection& connection) {
  std::size_t head_size = 0;
  const std::string bytes = co_await read_head(socket, connection, head_size);
  if (bytes.empty()) co_return;
  // The request is whole: while the answer is built, a newcomer may not close this connection.
  connection.busy();
  const std::string request = text::lossy(bytes);
  const std::string head = text::lossy(std::string_view(bytes).substr(0, head_size));

  std::string answer;
  const Route where = route(request, head, *token);
  if (where == Route::Unauthorized) {
    answer = kUnauthorizedResponse;
  } else if (where == Route::NotFound) {
    answer = kNotFoundResponse;
  } else {
    // Named rather than a temporary of the co_await expression: g++ 12 destroys such temporaries
    // twice.
    auto build = [served, where] {
      return where == Route::Stream ? stream_response(served->root, served->folders)
                                    : context_response(served->root);
    };
    answer = co_await runtime_asio::run_blocking(runtime, std::move(build));
  }
  // A peer that has gone gets nothing; its write error is of no interest.
  error_code ignored;
  connection.arm(Waiting::Output, kResponseNotTaken);
  co_await asio::async_write(socket, asio::buffer(answer),
                             asio::redirect_error(asio::use_awaitable, ignored));
  connection.disarm();
  if (!ignored && !connection.expired()) co_await finish(socket);
}

listener::Options listener_options() {
  return listener::Options{
      .max_connections = listener::kMaxConnections,
      .idle_timeout = kWriteTimeout,
      .log_module = std::string(kModule),
      .name = "bridge",
      .on_accept_error =
          [](const std::string& error) {
            log::error(kModule, "TCP accept error in bridge: " + error);
          },
  };
}

// Replaces the token file so that only its owner can read the token, at no moment otherwise: the
// replacement is 0600 before the token goes in, and the file it replaces is never re-moded. A
// link at the file or at `.korvel` is refused, so nothing outside the project is written or
// re-moded. `.korvel/.gitignore` keeps the token out of commits; without it the token is still
// written, with a warning.
void write_token(const fs::path& root, const std::string& token) {
  paths::ensure_own_dir(paths::korvel_dir(root));
  try {
    paths::ensure_korvel_gitignore(root);
  } catch (const ContextError& error) {
    log::warn(kModule, "bridge_token is not kept out of git: " + error.one_line());
  }
  files::replace_own_file(token_path(root), token, {.mode = 0600, .exact_mode = true});
}

std::string error_text(const std::exception& error) { return error.what(); }

}  // namespace

fs::path token_path(const fs::path& root) { return paths::korvel_dir(root) / "bridge_token"; }

std::uint16_t port_from_setting(const std::optional<std::string>& setting) {
  if (!setting || setting->empty()) return kDefaultPort;
  const std::string_view text(*setting);
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > 65535) {
    throw ContextError("Invalid KORVEL_BRIDGE_PORT: " + text::lossy(text));
  }
  return static_cast<std::uint16_t>(value);
}

bool authorizes(std::string_view head, std::string_view token) {
  bool authorized = false;
  while (!head.empty()) {
    const std::size_t end = head.find('\n');
    std::string_view line = head.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Every line is compared, so the time taken does not tell which one held a token.
    authorized = line_authorizes(line, token) || authorized;
    if (end == std::string_view::npos) break;
    head.remove_prefix(end + 1);
  }
  return authorized;
}

Route route(std::string_view request, std::string_view head, std::string_view token) {
  if (!authorizes(head, token)) return Route::Unauthorized;
  constexpr std::string_view kGet = "GET ";
  if (!request.starts_with(kGet)) return Route::NotFound;
  // The path runs to the query, the blank before the version, or the end of the line.
  std::string_view target = request.substr(kGet.size());
  target = target.substr(0, target.find_first_of(" \r\n"));
  const std::string_view path = target.substr(0, target.find('?'));
  if (path == "/v1/context/stream") return Route::Stream;
  if (path == "/v1/context") return Route::Context;
  return Route::NotFound;
}

std::string ok_response(std::string_view body) {
  return response("HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n", body);
}

std::string error_response(std::string_view body) {
  return response("HTTP/1.1 500 Internal Server Error\r\n", body);
}

std::string context_response(const fs::path& root) {
  std::optional<manifest::KorvelManifest> project;
  try {
    project = manifest::load(root);
  } catch (const std::exception& error) {
    return error_response("Failed to load manifest: " + error_text(error) + "\n");
  }
  try {
    const std::string document = session_context::write_session_context(root, *project);
    return ok_response("<!-- KORVEL_CONTEXT_START -->\n" + document +
                       "\n<!-- KORVEL_CONTEXT_END -->");
  } catch (const std::exception& error) {
    return error_response("Internal Server Error: " + error_text(error) + "\n");
  }
}

std::string stream_response(const fs::path& root, const platform::UserFolders& folders) {
  try {
    const std::string document = stream::build_stream(root, folders);
    return ok_response("<!-- KORVEL_STREAM_START -->\n" + document +
                       "\n<!-- KORVEL_STREAM_END -->");
  } catch (const std::exception& error) {
    return error_response("Internal Server Error: " + error_text(error) + "\n");
  }
}

struct Bridge::Impl {
  Impl(runtime::Runtime& runtime, std::uint16_t port, listener::Handler handler)
      : listener(runtime, kBindAddress, port, listener_options(), std::move(handler)) {}
  listener::Listener listener;
};

Bridge::Bridge(runtime::Runtime& runtime, fs::path root, platform::UserFolders folders,
               std::uint16_t port) {
  auto served = std::make_shared<const Served>(Served{std::move(root), std::move(folders)});
  auto token = std::make_shared<const std::string>(new_uuid_text());
  // The handler holds the runtime, what is served and the token, never the bridge, which owns it.
  listener::Handler handler = [&runtime, served, token](tcp::socket& socket,
                                                        listener::Connection& connection) {
    return handle_connection(runtime, served, token, socket, connection);
  };
  // Bound before the token is written: a start that cannot bind leaves the token of the bridge
  // that holds the port. Until the file is written, peers holding the old token are refused.
  try {
    impl_ = std::make_unique<Impl>(runtime, port, std::move(handler));
  } catch (ContextError& error) {
    throw std::move(error).context("Failed to bind loopback address for the AI Integration Bridge");
  }
  write_token(served->root, *token);
  log::info(kModule, "Bridge token written to: " + text::path_text(token_path(served->root)));
}

Bridge::~Bridge() { stop(); }

std::uint16_t Bridge::port() const { return impl_->listener.port(); }

std::string Bridge::banner() const {
  return "  " + style::colored("🌐", style::Color::Green) + " Integration Bridge: http://" +
         std::string(kBindAddress) + ":" + std::to_string(port()) + "/v1/context\n";
}

void Bridge::stop() {
  if (impl_) impl_->listener.stop();
}

std::unique_ptr<Bridge> start(runtime::Runtime& runtime, const fs::path& root,
                              const platform::UserFolders& folders,
                              const std::optional<std::string>& port_setting,
                              console::Output& out) {
  auto bridge = std::make_unique<Bridge>(runtime, root, folders, port_from_setting(port_setting));
  out.out(bridge->banner());
  return bridge;
}

}  // namespace korvel::bridge
