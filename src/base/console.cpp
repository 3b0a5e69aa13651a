#include "base/console.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string>

namespace korvel::console {

namespace {

std::mutex g_lock;

class ProcessOutput final : public Output {
 public:
  void out(std::string_view text) override { console::out(text); }
  void err(std::string_view text) override { console::err(text); }
};

class ThrowingProcessOutput final : public Output {
 public:
  void out(std::string_view text) override { console::out_or_throw(text); }
  void err(std::string_view text) override { console::err(text); }
};

// Writes all of `text` to `fd`, retrying short and interrupted writes. Returns 0, or the errno
// of the write that failed.
int write_fd(int fd, std::string_view text) {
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

// Ends the process the way a write to a closed pipe does where SIGPIPE keeps its default: no
// message, killed by SIGPIPE (a shell shows exit status 141). The process ignores SIGPIPE so that
// sockets and child pipes report EPIPE; here the default comes back for this one signal.
[[noreturn]] void end_on_closed_pipe() noexcept {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
  sigset_t only;
  ::sigemptyset(&only);
  ::sigaddset(&only, SIGPIPE);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(SIGPIPE);
  ::_exit(128 + SIGPIPE);  // not reached
}

// The description of an OS error without its number, as the C library words it.
std::string error_description(int error_number) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not be in `buffer`.
  return ::strerror_r(error_number, buffer, sizeof buffer);
}

// "failed writing to standard output: <description>" and a line end.
std::string stdout_failure_line(int error_number) {
  return "failed writing to standard output: " + error_description(error_number) + "\n";
}

// Ends the process after a failed write to standard output that is not a closed pipe. The
// caller holds the console lock, so no other thread writes a line after this one; standard error
// is written directly.
[[noreturn]] void end_on_failed_write(int error_number) noexcept {
  const std::string line = stdout_failure_line(error_number);
  (void)write_fd(STDERR_FILENO, line);
  ::_exit(1);
}

}  // namespace

void occupy_closed_standard_streams() noexcept {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open takes the lowest free number, which is `fd` itself while the lower ones are open.
    const int opened = ::open("/dev/null", O_RDONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

void out_or_throw(std::string_view text) {
  std::lock_guard guard(g_lock);
  const int error = write_fd(STDOUT_FILENO, text);
  if (error == 0) return;
  if (error == EPIPE) throw StdoutClosed{};
  end_on_failed_write(error);
}

void out(std::string_view text) {
  std::lock_guard guard(g_lock);
  const int error = write_fd(STDOUT_FILENO, text);
  if (error == 0) return;
  if (error == EPIPE) end_on_closed_pipe();
  end_on_failed_write(error);
}

void err(std::string_view text) {
  std::lock_guard guard(g_lock);
  // Nothing is left to report a failing standard error to, a closed pipe included.
  (void)write_fd(STDERR_FILENO, text);
}

Output& process_output() {
  static ProcessOutput output;
  return output;
}

Output& throwing_process_output() {
  static ThrowingProcessOutput output;
  return output;
}

void StringOutput::out(std::string_view text) {
  std::lock_guard guard(lock_);
  out_.append(text);
}

void StringOutput::err(std::string_view text) {
  std::lock_guard guard(lock_);
  err_.append(text);
}

std::string StringOutput::out_text() const {
  std::lock_guard guard(lock_);
  return out_;
}

std::string StringOutput::err_text() const {
  std::lock_guard guard(lock_);
  return err_;
}

}  // namespace korvel::console
