#pragma once
// Test support: entries that are no regular file, folder or link, planted where a test needs
// them: a FIFO, and a bound Unix socket (bound at a short path and moved into place, so a long
// scratch path does not exceed the address's room).

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace korvel::testing {

inline void make_fifo(const std::filesystem::path& path) {
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

// A listening-capable socket bound at `path` for the object's life (the file stays behind).
class BoundSocket {
 public:
  explicit BoundSocket(const std::filesystem::path& path) {
    char folder[] = "/tmp/kvsockXXXXXX";
    if (::mkdtemp(folder) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
      return;
    }
    const std::string short_path = std::string(folder) + "/s";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, short_path.c_str(), sizeof address.sun_path - 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ADD_FAILURE() << "cannot bind a socket at " << short_path;
    } else {
      std::error_code error;
      std::filesystem::rename(short_path, path, error);
      if (error) ADD_FAILURE() << "cannot move the socket to " << path << ": " << error.message();
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  ~BoundSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace korvel::testing
