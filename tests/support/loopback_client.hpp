#pragma once
// Test support: a blocking raw TCP client to a server on 127.0.0.1 with bounded waits, for the
// byte-level behaviour of our listeners (lines, half-closes, hang-ups). HTTP has its own client
// (support/http_request.hpp).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/wait.hpp"

namespace korvel::testing {

class LoopbackClient {
 public:
  // Connects at once; `receive_buffer` of 0 keeps the system's receive buffer size.
  explicit LoopbackClient(std::uint16_t port, int receive_buffer = 0);
  ~LoopbackClient() { close(); }
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  bool connected() const { return connected_; }
  // The client's own address as the server names its peer ("127.0.0.1:port").
  std::string address_text() const;
  // Sends all of `bytes` (stops quietly when the server has gone).
  void send(std::string_view bytes);
  // Ends the sending side only: the server sees end of stream.
  void shutdown_write();
  void close();

  // The next line without its "\n"; none when the connection ends or `wait` passes first.
  std::optional<std::string> read_line(std::chrono::milliseconds wait = kPatience);
  // The next bytes to arrive within `wait`, up to `count`; short at end of stream.
  std::string receive(std::size_t count, std::chrono::milliseconds wait = kPatience);
  // Whether the server ends the connection within `kPatience`, sending nothing more first.
  bool ends_without_output();
  // Whether the server ends the connection within `wait`, whatever it sent before; reads nothing.
  bool hung_up(std::chrono::milliseconds wait = kPatience) const;
  // Whether anything arrives within `wait`.
  bool receives_within(std::chrono::milliseconds wait);

 private:
  // Appends what arrives before `deadline` to the buffer; false at end of stream or time-out.
  bool fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string buffer_;
};

}  // namespace korvel::testing
