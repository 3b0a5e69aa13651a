#pragma once
// Test support: a tiny raw HTTP/1.1 client over a POSIX socket. It sends exactly the bytes it is
// given (so tests can send malformed, oversized or pipelined requests) and reads one answer at a
// time: status line, header fields and the body framed by Content-Length, chunked coding or the
// end of the stream. One connection can carry several requests (keep-alive).
//
// Every wait is bounded by the connection's time-out, so a server that never answers fails the
// test instead of hanging it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::testing {

struct HttpAnswer {
  int status = 0;  // 0: no complete status line and head arrived
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, as sent
  std::string body;
  bool complete = false;  // the head and the whole framed body arrived

  // The first value of the header `name` (case-insensitive), or none.
  std::optional<std::string> header(std::string_view name) const;
  // How many fields named `name` (case-insensitive) the answer has.
  std::size_t header_count(std::string_view name) const;
};

class HttpConnection {
 public:
  // Connects to `address` (an IPv4 or IPv6 literal) and `port`. `timeout` bounds each send and
  // each wait for bytes.
  explicit HttpConnection(std::uint16_t port, std::string address = "127.0.0.1",
                          std::chrono::milliseconds timeout = std::chrono::seconds(30));
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends all of `bytes`; false when the connection failed or the time-out passed first.
  bool send(std::string_view bytes);
  // Reads one answer. `head_request`: the answer to a HEAD carries no body whatever its
  // Content-Length says. Bytes after the answer are kept for the next call.
  HttpAnswer read_answer(bool head_request = false);
  // Waits up to `wait` for the server to end the connection (end of stream or reset) and returns
  // whether it did; bytes arriving meanwhile are dropped.
  bool closed_by_peer(std::chrono::milliseconds wait);
  // Closes the writing side only (the server sees end of stream).
  void shutdown_send();
  void close();

 private:
  // Appends what arrives to `pending_`; false at end of stream, error or time-out.
  bool fill();

  int fd_ = -1;
  std::chrono::milliseconds timeout_;
  std::string pending_;
};

// One request on a fresh connection and its answer.
HttpAnswer http_exchange(std::uint16_t port, std::string_view request, bool head_request = false,
                         std::string address = "127.0.0.1");

}  // namespace korvel::testing
