#pragma once
// A loopback port held busy (bound and listening) while the value lives, for the paths where a
// server's bind must fail.

#include <cstdint>
#include <string>

namespace korvel::testing {

class BusyPort {
 public:
  BusyPort();
  ~BusyPort();
  BusyPort(const BusyPort&) = delete;
  BusyPort& operator=(const BusyPort&) = delete;

  std::uint16_t port() const { return port_; }
  std::string text() const { return std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace korvel::testing
