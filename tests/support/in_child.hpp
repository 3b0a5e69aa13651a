#pragma once
// Test support: running a body in a forked child with a time bound, as an unprivileged user or
// with file systems of its own, for faults that only show as the process (a hang, a read-only
// folder that root could write anyway, a full disk).

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace korvel::testing {

// The status in_child gives for a child that was still running when its time was up.
inline constexpr int kChildTimedOut = 124;

// Runs `body` in a forked child, which exits with what it returns, and gives that exit status:
// 128 + the signal for a child killed by one, kChildTimedOut for one killed because it ran past
// `limit`. The child must only use what a forked copy of a threaded process may use: no locks
// another thread could hold, no new threads the body does not make itself.
template <class Body>
int in_child(Body body, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return kChildTimedOut;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 127;
}

// Makes this forked child an ordinary user: as root it becomes `nobody` (65534), for whom
// permission bits hold; anyone else already is one. False when the switch fails.
inline bool become_unprivileged() {
  if (::geteuid() != 0) return true;
  constexpr uid_t kNobody = 65534;
  return ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0;
}

namespace detail {
inline bool write_whole(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool done = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return done;
}
}  // namespace detail

// Gives this forked, single-threaded child mounts of its own (a private user namespace when it
// is not root), so that it may mount a small tmpfs. False where the kernel or a sandbox refuses.
inline bool enter_private_mounts() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (uid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) return false;
  } else {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    if (!detail::write_whole("/proc/self/setgroups", "deny") ||
        !detail::write_whole("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !detail::write_whole("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return false;
    }
  }
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

}  // namespace korvel::testing
