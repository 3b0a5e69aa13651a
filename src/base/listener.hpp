#pragma once
// The TCP listener the servers share: it binds, accepts on the runtime's I/O context, bounds how
// many connections are served at once, gives each connection an idle deadline and stops them all.
// What a connection says is left to each server's handler.
//
// This header exposes Asio: include it from the .cpp files of servers only, never from a header.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/runtime.hpp"

namespace korvel::listener {

// Bounds no peer should be able to exceed, whatever the server.
inline constexpr std::size_t kMaxConnections = 64;
inline constexpr std::chrono::milliseconds kIdleTimeout{std::chrono::seconds(60)};

struct Options {
  std::size_t max_connections = kMaxConnections;  // 0 counts as 1
  std::chrono::milliseconds idle_timeout = kIdleTimeout;
  // The module the listener's log events are logged under ("server" logs as ai_korvel::server).
  std::string log_module = "listener";
  // The server's name in the fatal error of a broken accept loop.
  std::string name = "TCP";
  // Told the error text of each failed accept, on the listener's strand, before the 100 ms pause
  // that follows it. Unset: a warning is logged.
  std::function<void(const std::string& error)> on_accept_error = {};
};

// One accepted connection as its handler sees it: the peer's name and the idle deadline. Used
// only on the connection's own strand, the executor the handler runs on.
class Connection {
 public:
  // What an armed deadline is waiting for, which decides how the connection is closed.
  enum class Waiting {
    Input,   // the peer to send: logged at info, the socket shut down and closed
    Output,  // the peer to take bytes: logged as a warning, the socket reset so unsent bytes go
  };

  struct Impl;
  explicit Connection(std::shared_ptr<Impl> impl);  // by the listener only
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // "{ip}:{port}" ("[{ip}]:{port}" for IPv6).
  const std::string& peer() const;
  // Starts the limit anew: unless arm() or disarm() comes first, once the idle time-out has passed
  // "closing connection from {peer}: {missing} within {limit}" is logged and the socket closed,
  // which ends the read or write in progress. `missing` must outlive the connection (a literal).
  void arm(Waiting waiting, std::string_view missing);
  void disarm();
  // Whether the deadline closed the socket: the operation it ended failed for that reason alone.
  bool expired() const;
  // Whether the listener is stopping: failures from now on are its doing, not the peer's.
  bool stopping() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// Serves one connection until it ends. The socket stays the listener's: the handler uses it in
// place and never moves it away, so that the deadline and stop() can close it. Called once per
// connection on the connection's strand; the listener keeps the handler alive until every
// connection has ended, so a coroutine lambda may use its captures. An exception escaping the
// handler ends the connection with a logged warning.
using Handler = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket& socket,
                                                           Connection& connection)>;

class Listener {
 public:
  // Binds `address` (an IPv4 or IPv6 literal) and `port` (0 picks a free port) with SO_REUSEADDR
  // and starts accepting at once; accepted sockets get TCP_NODELAY. At most `max_connections`
  // are served at once; the rest wait in the listen backlog. A failed accept is reported and
  // accepting resumes after 100 ms. Throws ContextError "Invalid bind address: {}" for an address
  // that is not an IP literal, or the OS error text alone when the address cannot be bound.
  Listener(runtime::Runtime& runtime, std::string_view address, std::uint16_t port,
           Options options, Handler handler);
  // Stops, as stop() does.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::uint16_t port() const;
  // The bound address as "{ip}:{port}" ("[{ip}]:{port}" for IPv6).
  const std::string& address_text() const;

  // Blocks until stop() has completed (from another thread).
  void wait();
  // Closes the listening socket, then every connection's socket, and waits until every handler
  // has returned (work a handler awaits finishes first; its writes then fail). Idempotent; any
  // thread but a runtime worker.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// An I/O error in the system's form, "Broken pipe (os error 32)".
std::string error_text(const boost::system::error_code& error);
// "{ip}:{port}" ("[{ip}]:{port}" for IPv6).
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace korvel::listener
