#pragma once
// The two MCP transports: line-delimited JSON-RPC over standard input/output (`start-mcp`) and
// over TCP (`start-server`), both bound to one workspace and both feeding each line to
// `mcp::handle_line`.
//
// Framing, the same on both: a line ends at "\n", which is removed together with one "\r"
// before it; the bytes before end of input form a last line even without "\n"; an empty line
// is a line. A line must be UTF-8. A line longer than `mcp::kMaxLineBytes` is answered with
// `mcp::oversized_line_answer()` and skipped up to its "\n" without being kept in memory. Every
// answer is one compact JSON text followed by "\n".

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/console.hpp"
#include "agent/mcp.hpp"
#include "base/runtime.hpp"

namespace korvel::server {

namespace fs = std::filesystem;

// Bytes asked for per read of either transport.
inline constexpr std::size_t kReadBufferBytes = 8192;
// Simultaneous TCP connections. With every one taken, a newcomer closes the connection that has
// waited longest, idle, in an unfinished line or for its peer to take an answer; while all are
// serving requests it waits in the listen backlog.
inline constexpr std::size_t kMaxConnections = 1024;
// How long a TCP connection may wait for the first byte of its next line, or take its answer.
inline constexpr std::chrono::milliseconds kIdleTimeout{std::chrono::seconds(60)};
// How long a line may take to arrive once its first byte has come.
inline constexpr std::chrono::milliseconds kHeadTimeout{std::chrono::seconds(10)};
// The bytes all TCP connections together may hold for lines that have not ended: eight lines of
// the longest kind. Past it the connection holding the most is closed.
inline constexpr std::size_t kMaxPendingBytes = 64u << 20;
// The address `start-server` binds when `KORVEL_MCP_BIND` is unset or empty.
inline constexpr std::string_view kDefaultBindAddress = "127.0.0.1";

// Serves the descriptor `input` (standard input for `start-mcp`) until its end, one request at a
// time: each answer is handed whole to `output.out` before the next line is taken. Returns at end
// of input. Throws ContextError with the OS error when reading fails, what `output` throws when
// writing fails (console::throwing_process_output() throws the OS error), and "stream did not
// contain valid UTF-8" for a line that is not UTF-8; lines after it are not handled.
void run_stdio(const mcp::Workspace& workspace, int input, console::Output& output);

// Whether `line` is an HTTP request line ("POST / HTTP/1.1"): a method token, a target and an
// "HTTP/" version, separated by single blanks. A JSON-RPC line starts with "{" or "[" and is never
// one. A TCP connection whose first line is one is closed at once, nothing run and nothing
// answered: it is a browser's request, which any web page can send to a loopback port.
bool is_http_request_line(std::string_view line);

// Answers one line of a connection; none when nothing is to be written.
using LineHandler = std::function<std::optional<std::string>(std::string_view line,
                                                             const mcp::Workspace& workspace)>;

struct TcpOptions {
  std::size_t max_connections = kMaxConnections;  // 0 counts as 1
  std::chrono::milliseconds idle_timeout = kIdleTimeout;
  std::chrono::milliseconds head_timeout = kHeadTimeout;
  std::size_t max_pending_bytes = kMaxPendingBytes;
  // What answers each line; none: mcp::handle_line (tests put a failing one in its place).
  LineHandler line_handler = {};
};

// A TCP listener serving MCP on the runtime's I/O context: one task per connection, requests of
// one connection strictly in order, each request's work on the blocking pool so that a slow
// tool never holds up another connection. At most `max_connections` are served at once; the
// rest wait in the backlog, or close the connection that has waited longest (the shared
// listener's rule). So that silent or stalled peers cannot hold the slots, a connection that
// sends nothing within `idle_timeout` (counted from its start or from its last answer; a
// request's own work is not counted), whose line has not all come `head_timeout` after its first
// byte, or that does not take an answer within `idle_timeout`, is closed with a log event naming
// the peer. The bytes held for unfinished lines are bounded across connections by
// `max_pending_bytes`: when they would pass it, the connection holding the most is closed
// ("closing connection from {peer}: unfinished lines hold too much memory, the most here"),
// until the rest fit. A connection whose first line is an HTTP request line is closed before any
// line is handled, logged as "closing connection from {peer}: an HTTP request, not MCP". A line
// whose handling fails with an error is answered -32603 "Internal error: {}" (with the request's id
// when it has one) and the connection goes on. A connection ends silently at end of stream, on a
// read error or on a line that is not UTF-8; a failed answer write ends it with "[SERVER] Write
// error to peer {}: {}" on standard error; none of these affects the listener or other connections.
class TcpServer {
 public:
  // Binds `address` (an IPv4 or IPv6 literal) and `port` (0 picks a free port) and starts
  // accepting at once. Throws ContextError "Invalid bind address: {}" for an address that is
  // not an IP literal, or the OS error text alone when the address cannot be bound.
  TcpServer(runtime::Runtime& runtime, mcp::Workspace workspace, std::string_view address,
            std::uint16_t port, TcpOptions options = {});
  // Stops, as stop() does.
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  std::uint16_t port() const;
  // The bound address as "{ip}:{port}" ("[{ip}]:{port}" for IPv6).
  const std::string& address_text() const;

  // Blocks until stop() has completed (from another thread); for the command, which never
  // stops, it blocks for the life of the process.
  void wait();
  // Stops accepting, closes every connection and waits until all connection tasks have ended
  // (a request in progress finishes first, its answer is dropped). Idempotent; any thread but
  // a runtime worker.
  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The `start-server` loop: binds `bind_setting` (the KORVEL_MCP_BIND setting; unset or empty:
// 127.0.0.1) and `port`, writes the "listening on" and "Bound workspace" lines to standard output
// and serves for the life of the process. Throws what TcpServer's constructor throws.
void run_tcp(const mcp::Workspace& workspace, std::uint16_t port,
             const std::optional<std::string>& bind_setting);

// The bytes of one line in progress. Capacity grows to what arrived rounded up to
// `kReadBufferBytes`, never by doubling, and is backed by its own pages, so that release()
// (and destruction) give the memory back to the system at once instead of leaving it in the
// allocator. Growth moves pages rather than copying them. Throws std::bad_alloc when no memory
// can be had.
class PendingBytes {
 public:
  PendingBytes() = default;
  ~PendingBytes();
  PendingBytes(const PendingBytes&) = delete;
  PendingBytes& operator=(const PendingBytes&) = delete;

  void append(std::string_view bytes);
  void release();
  std::string_view view() const { return {data_, size_}; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Splits a byte stream into the lines of the framing above. Pure; one owner at a time.
class LineSplitter {
 public:
  struct Line {
    std::string text;        // empty when oversized
    bool oversized = false;  // longer than the limit; its bytes were dropped
    friend bool operator==(const Line&, const Line&) = default;
  };

  explicit LineSplitter(std::size_t max_line_bytes);

  // Takes the next bytes of the stream and appends every line they complete to `out`, in
  // order. An oversized line is reported once, as soon as it is known to be too long.
  void feed(std::string_view bytes, std::vector<Line>& out);
  // At end of input: the last line when bytes without "\n" are pending ("\r" kept, as no "\n"
  // ended it).
  std::optional<Line> finish();
  // Whether bytes of a line that has not ended have been fed.
  bool in_line() const { return skipping_ || pending_.size() != 0; }

  // Bytes held for the line in progress; for tests and benchmarks.
  std::size_t pending_capacity() const { return pending_.capacity(); }

 private:
  std::size_t max_line_bytes_;
  PendingBytes pending_;   // only the part of a line that did not end within one feed
  bool skipping_ = false;  // inside an oversized line already reported
};

}  // namespace korvel::server
