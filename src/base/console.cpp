#include "base/console.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "base/error.hpp"

namespace korvel::console {

namespace {

std::mutex g_lock;

// Writes all of `text` to `fd`; returns the errno of a failure, or 0.
int write_all(int fd, std::string_view text) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    written += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

void out(std::string_view text) {
  std::lock_guard guard(g_lock);
  if (const int error = write_all(STDOUT_FILENO, text); error != 0) {
    fail_fast("failed printing to stdout: " + os_error_text(error));
  }
}

void err(std::string_view text) {
  std::lock_guard guard(g_lock);
  write_all(STDERR_FILENO, text);
}

}  // namespace korvel::console
