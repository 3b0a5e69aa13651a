/*
 * Binds a loopback TCP socket to a port the kernel picks and keeps it listening until destruction,
 * so any other bind to that port fails.
 */
#include "support/busy_port.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace korvel::testing {

BusyPort::BusyPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  auto* raw = reinterpret_cast<sockaddr*>(&address);
  EXPECT_EQ(::bind(fd_, raw, length), 0);
  EXPECT_EQ(::listen(fd_, 1), 0);
  // sin_port was left zero, so bind took any free port; getsockname reads back which one.
  EXPECT_EQ(::getsockname(fd_, raw, &length), 0);
  port_ = ntohs(address.sin_port);
}

BusyPort::~BusyPort() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace korvel::testing
