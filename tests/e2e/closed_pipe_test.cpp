// The built executable writing into pipes whose reader has gone, as in
// `ai-korvel search fn -l 200 | head -1`: a closed standard output ends the command quietly with
// SIGPIPE, as git and the core utilities do; a closed standard error changes nothing.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "support/scratch.hpp"

extern char** environ;

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

enum class Closed { Stdout, Stderr };

struct Ended {
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string open_stream;  // what arrived on the stream that stayed open
};

// Runs the binary in `cwd` with HOME set to `home`; the stream `closed` is a pipe whose read end
// is closed before the program starts, the other one is read to its end.
Ended run_with_closed(Closed closed, const std::vector<std::string>& args, const fs::path& cwd,
                      const fs::path& home) {
  int gone[2];
  int kept[2];
  EXPECT_EQ(::pipe2(gone, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(kept, O_CLOEXEC), 0);
  ::close(gone[0]);  // the reader has left before the first write

  const int gone_fd = closed == Closed::Stdout ? STDOUT_FILENO : STDERR_FILENO;
  const int kept_fd = closed == Closed::Stdout ? STDERR_FILENO : STDOUT_FILENO;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, gone[1], gone_fd);
  posix_spawn_file_actions_adddup2(&actions, kept[1], kept_fd);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // As a shell starts a pipeline: SIGPIPE with its default action.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> env_text = {"HOME=" + home.string(), "NO_COLOR=1"};
  for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env_text.push_back(std::string(name) + "=" + value);
  }
  std::vector<std::string> argv_text = {testing::korvel_binary().string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int spawned =
      ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(gone[1]);
  ::close(kept[1]);
  Ended ended;
  if (spawned != 0) {
    ADD_FAILURE() << "posix_spawn: " << spawned;
    ::close(kept[0]);
    return ended;
  }
  char buffer[4096];
  while (true) {
    pollfd ready{kept[0], POLLIN, 0};
    if (::poll(&ready, 1, 60'000) <= 0) {
      ADD_FAILURE() << "no end of output after 60 s";
      ::kill(pid, SIGKILL);
      break;
    }
    const ssize_t n = ::read(kept[0], buffer, sizeof buffer);
    if (n <= 0) break;
    ended.open_stream.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(kept[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) ended.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) ended.signal = WTERMSIG(status);
  return ended;
}

TEST(ClosedPipe, ClosedStandardOutputEndsTheCommandQuietlyWithSigpipe) {
  ScratchDir home;
  ScratchDir work;
  // The parser's own help, a command's banner and its lines: every write path to standard output.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"help", "list"}, {"list"}, {"status"}}) {
    SCOPED_TRACE(args.back());
    const Ended ended = run_with_closed(Closed::Stdout, args, work.path(), home.path());
    EXPECT_EQ(ended.signal, SIGPIPE) << "exit code " << ended.exit_code;
    EXPECT_EQ(ended.open_stream, "");  // no "broken invariant" report, no "Error: "
  }
}

TEST(ClosedPipe, ClosedStandardErrorLeavesCommandsAndTheirLogLinesAlone) {
  ScratchDir home;
  ScratchDir work;
  // A failing command's report goes nowhere; it still exits 1 and does not abort.
  const Ended failed = run_with_closed(Closed::Stderr, {"context"}, work.path(), home.path());
  EXPECT_EQ(failed.signal, 0);
  EXPECT_EQ(failed.exit_code, 1);

  // Data output: the banner and the log lines go to the closed standard error, the document
  // arrives whole on standard output.
  const testing::RunResult init =
      testing::run_korvel({"init"}, work.path(), {{"HOME", home.path().string()}});
  ASSERT_EQ(init.exit_code, 0) << init.err;
  const Ended data =
      run_with_closed(Closed::Stderr, {"-vv", "context", "-e", "-"}, work.path(), home.path());
  EXPECT_EQ(data.signal, 0);
  EXPECT_EQ(data.exit_code, 0);
  EXPECT_TRUE(data.open_stream.starts_with("<!-- KORVEL_CONTEXT_START -->")) << data.open_stream;
  EXPECT_TRUE(data.open_stream.ends_with("<!-- KORVEL_CONTEXT_END -->\n")) << data.open_stream;
}

}  // namespace
}  // namespace korvel
