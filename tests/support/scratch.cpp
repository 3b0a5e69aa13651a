#include "support/scratch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

namespace korvel::testing {

namespace {
std::atomic<int> g_counter{0};
}

ScratchDir::ScratchDir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "scratch";
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  std::random_device random;
  path_ = fs::temp_directory_path() /
          ("korvel-test-" + name + "-" + std::to_string(::getpid()) + "-" +
           std::to_string(g_counter++) + "-" + std::to_string(random() % 100000));
  fs::create_directories(path_);
  path_ = fs::canonical(path_);
}

ScratchDir::~ScratchDir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info && info->result() && info->result()->Failed()) {
    std::fprintf(stderr, "scratch folder kept: %s\n", path_.c_str());
    return;
  }
  std::error_code error;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, error);
  fs::remove_all(path_, error);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

void write_file(const fs::path& path, const std::string& content) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

fs::path korvel_binary() { return fs::path(KORVEL_BINARY); }

bool in_ci() {
  const char* value = std::getenv("CI");
  if (!value) return false;
  const std::string_view text(value);
  return !text.empty() && text != "0" && text != "false";
}

namespace {

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

std::string command_line(const fs::path& program, const std::vector<std::string>& args) {
  std::string line = program.string();
  for (const std::string& arg : args) line += " " + arg;
  return line;
}

}  // namespace

RunResult run_program(const fs::path& program, const std::vector<std::string>& args,
                      const fs::path& cwd, const std::map<std::string, std::string>& env,
                      const std::string& input, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "cannot make pipes for " << command_line(program, args) << ": "
                  << std::strerror(errno);
    return {};
  }
  std::vector<std::string> env_strings;
  bool has_path = false;
  for (const auto& [key, value] : env) {
    env_strings.push_back(key + "=" + value);
    if (key == "PATH") has_path = true;
  }
  if (!has_path) env_strings.push_back(std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
  // Sanitizer settings pass through so that the child reports like the tests do.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env_strings.push_back(std::string(name) + "=" + value);
  }
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings = {program.filename().string()};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "cannot fork for " << command_line(program, args) << ": "
                  << std::strerror(errno);
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
      ::close(fd);
    }
    return {};
  }
  if (pid == 0) {
    // Its own process group, so that a time-out also kills whatever it started.
    ::setpgid(0, 0);
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    if (::chdir(cwd.c_str()) != 0) _exit(127);
    ::execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  ::setpgid(pid, pid);  // also here: the group must exist before a kill can target it
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  int stdin_fd = in_pipe[1];
  set_nonblocking(stdin_fd);
  set_nonblocking(out_pipe[0]);
  set_nonblocking(err_pipe[0]);
  if (input.empty()) {
    ::close(stdin_fd);
    stdin_fd = -1;
  }
  // A child that stops reading must show up as EPIPE, not kill this process with SIGPIPE.
  sigset_t sigpipe_only, previous_mask;
  sigemptyset(&sigpipe_only);
  sigaddset(&sigpipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &sigpipe_only, &previous_mask);

  RunResult result;
  std::size_t written = 0;
  const auto deadline = Clock::now() + timeout;
  bool out_open = true, err_open = true, exited = false;
  int status = 0;
  while (true) {
    // The run ends when both outputs are closed and the child has exited.
    if (!out_open && !err_open && ::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      break;
    }
    const auto now = Clock::now();
    if (now >= deadline) break;
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (!out_open && !err_open) wait = std::min(wait, std::chrono::milliseconds(10));
    pollfd fds[3];
    nfds_t count = 0;
    if (out_open) fds[count++] = {out_pipe[0], POLLIN, 0};
    if (err_open) fds[count++] = {err_pipe[0], POLLIN, 0};
    if (stdin_fd >= 0) fds[count++] = {stdin_fd, POLLOUT, 0};
    const int wait_ms = static_cast<int>(std::min<std::int64_t>(wait.count(), 60'000));
    const int ready = ::poll(fds, count, wait_ms);
    if (ready < 0 && errno != EINTR) {
      ADD_FAILURE() << "poll failed: " << std::strerror(errno);
      break;
    }
    if (ready <= 0) continue;
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == stdin_fd) {
        const ssize_t n = ::write(stdin_fd, input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        if (n < 0 && errno == EPIPE) {
          const timespec no_wait{};
          ::sigtimedwait(&sigpipe_only, nullptr, &no_wait);
        }
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
          ::close(stdin_fd);
          stdin_fd = -1;
        }
        continue;
      }
      char buffer[65536];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) {
        (fds[i].fd == out_pipe[0] ? out_open : err_open) = false;
        continue;
      }
      (fds[i].fd == out_pipe[0] ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  if (!exited) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    result.timed_out = true;
    ADD_FAILURE() << command_line(program, args) << " still ran after " << timeout.count()
                  << " ms and was killed with its process group\n--- standard output so far ---\n"
                  << result.out << "\n--- standard error so far ---\n"
                  << result.err;
  }
  if (stdin_fd >= 0) ::close(stdin_fd);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

RunResult run_korvel(const std::vector<std::string>& args, const fs::path& cwd,
                     const std::map<std::string, std::string>& env, const std::string& input,
                     std::chrono::milliseconds timeout) {
  return run_program(korvel_binary(), args, cwd, env, input, timeout);
}

}  // namespace korvel::testing
