// The built executable writing into pipes whose reader has gone, as in
// `ai-korvel search fn -l 200 | head -1`: a closed standard output ends the command quietly with
// SIGPIPE, as git and the core utilities do; a closed standard error changes nothing. Any other
// failing standard output (a full device, a closed descriptor) ends the command with one line on
// standard error and exit status 1.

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

// What the stream under test is: a pipe whose reader has gone, /dev/full, or no descriptor.
enum class Closed { Stdout, Stderr, StdoutFull, StdoutDescriptor };

struct Ended {
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string open_stream;  // what arrived on the stream that stayed open
};

// Runs the binary in `cwd` with HOME set to `home`; the stream `closed` is a pipe whose read end
// is closed before the program starts (or /dev/full, or closed), the other one is read to its
// end. Standard input is `input`, or /dev/null when empty.
Ended run_with_closed(Closed closed, const std::vector<std::string>& args, const fs::path& cwd,
                      const fs::path& home, const fs::path& input = {}) {
  int gone[2];
  int kept[2];
  EXPECT_EQ(::pipe2(gone, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(kept, O_CLOEXEC), 0);
  ::close(gone[0]);  // the reader has left before the first write

  const int gone_fd = closed == Closed::Stderr ? STDERR_FILENO : STDOUT_FILENO;
  const int kept_fd = closed == Closed::Stderr ? STDOUT_FILENO : STDERR_FILENO;
  const std::string input_path = input.empty() ? std::string("/dev/null") : input.string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input_path.c_str(), O_RDONLY, 0);
  switch (closed) {
    case Closed::Stdout:
    case Closed::Stderr:
      posix_spawn_file_actions_adddup2(&actions, gone[1], gone_fd);
      break;
    case Closed::StdoutFull:
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/full", O_WRONLY, 0);
      break;
    case Closed::StdoutDescriptor:
      posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
      break;
  }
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
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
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

TEST(ClosedPipe, AFullOrClosedStandardOutputEndsTheCommandWithOneLineAndExitOne) {
  ScratchDir home;
  ScratchDir work;
  struct Case {
    Closed stdout_kind;
    std::string error;
  };
  for (const Case& c : {Case{Closed::StdoutFull, "No space left on device"},
                        Case{Closed::StdoutDescriptor, "Bad file descriptor"}}) {
    // The parser's help and a command's banner: the first write fails.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"help", "list"}, {"list"}, {"status"}}) {
      SCOPED_TRACE(c.error + ": " + args.back());
      const Ended ended = run_with_closed(c.stdout_kind, args, work.path(), home.path());
      EXPECT_EQ(ended.signal, 0);
      EXPECT_EQ(ended.exit_code, 1);
      EXPECT_EQ(ended.open_stream, "failed writing to standard output: " + c.error + "\n");
    }
  }
}

TEST(ClosedPipe, TheStdioMcpServerEndsQuietlyWhenItsClientHasGone) {
  ScratchDir home;
  ScratchDir work;
  const testing::RunResult init =
      testing::run_korvel({"init"}, work.path(), {{"HOME", home.path().string()}});
  ASSERT_EQ(init.exit_code, 0) << init.err;
  const fs::path requests = home.path() / "requests.jsonl";
  testing::write_file(requests, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
                                "\n"
                                R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
                                "\n");

  const Ended gone =
      run_with_closed(Closed::Stdout, {"start-mcp"}, work.path(), home.path(), requests);
  EXPECT_EQ(gone.signal, 0);
  EXPECT_EQ(gone.exit_code, 0);
  EXPECT_EQ(gone.open_stream.find("Error"), std::string::npos) << gone.open_stream;
  EXPECT_TRUE(gone.open_stream.starts_with("  [MCP] Starting")) << gone.open_stream;

  const Ended full =
      run_with_closed(Closed::StdoutFull, {"start-mcp"}, work.path(), home.path(), requests);
  EXPECT_EQ(full.exit_code, 1);
  EXPECT_TRUE(
      full.open_stream.ends_with("\nfailed writing to standard output: No space left on device\n"))
      << full.open_stream;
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
