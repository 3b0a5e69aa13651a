#include "cli/commands/watch.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/style.hpp"
#include "base/text.hpp"
#include "cli/banner.hpp"
#include "core/paths/paths.hpp"
#include "core/project/manifest.hpp"
#include "platform/process.hpp"
#include "support/run_arm.hpp"
#include "support/scratch.hpp"
#include "support/wait.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

class WatchCommandTest : public ::testing::Test {
 protected:
  WatchCommandTest() : colour_was_(style::enabled()) {
    style::set_enabled(false);
    fs::create_directories(home());
    fs::create_directories(scratch_ / "loose" / "deep");
  }
  ~WatchCommandTest() override { style::set_enabled(colour_was_); }

  fs::path home() const { return scratch_ / "home"; }

  fs::path make_project() {
    const fs::path root = scratch_ / "proj";
    fs::create_directories(paths::korvel_dir(root));
    fs::create_directories(root / "src" / "deep");
    manifest::KorvelManifest m = manifest::new_manifest("proj", root, "rust");
    m.config.auto_backup = false;
    manifest::save(m, root);
    return fs::canonical(root);
  }

  testing::RunResult run(const std::vector<std::string>& args, const fs::path& cwd) const {
    return testing::run_arm(args, {.cwd = cwd, .home = home(), .knowledge = scratch_ / "ki"});
  }

  // Standard output after the banner.
  static std::string after_banner(const testing::RunResult& result) {
    const std::string banner = cli::banner_text();
    EXPECT_EQ(result.out.rfind(banner, 0), 0u) << result.out;
    return result.out.substr(std::min(banner.size(), result.out.size()));
  }

  ScratchDir scratch_;
  bool colour_was_;
};

// Every way the command ends before the loop runs, for both names.
TEST_F(WatchCommandTest, FailuresBeforeTheLoopEndTheCommand) {
  const fs::path root = make_project();
  const fs::path loose = scratch_ / "loose" / "deep";
  const std::string live = std::to_string(getppid());
  struct Case {
    std::vector<std::string> args;
    fs::path cwd;
    std::string error;   // the whole report on standard error
    std::string output;  // standard output after the banner
  };
  const std::vector<Case> cases = {
      {{"watch", "--path", loose.string()},
       root,
       "Error: No .korvel/ folder found upward from " + loose.string() + "\n",
       ""},
      {{"start", "-p", "deep"},
       scratch_ / "loose",
       "Error: No .korvel/ folder found upward from deep\n",
       ""},
      // The lock is taken before anything is printed or started.
      {{"start", "-p", (root / "src" / "deep").string()},
       loose,
       "Error: Watcher daemon is already running under PID: " + live + "\n",
       ""},
  };
  // Another process holds the lock (this test stands in for it) and the file names it.
  const fs::path lock = root / ".korvel" / "watcher.lock";
  write_file(lock, live);
  const int held = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    const testing::RunResult result = run(c.args, c.cwd);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, c.error);
    EXPECT_EQ(after_banner(result), c.output);
  }

  ::close(held);

  // Without --path the project is found from the current folder; none above it is an error.
  const testing::RunResult none = run({"watch"}, loose);
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_NE(none.err.find("No Korvel project detected"), std::string::npos) << none.err;
}

// The binary: a first watcher runs until it is stopped, and a second start on the same project
// while it runs is refused with the first one's process id.
TEST_F(WatchCommandTest, BinaryWatchesUntilStoppedAndRefusesASecondStart) {
  const fs::path root = make_project();
  platform::RunOptions options;
  options.cwd = root / "src";
  options.env = std::vector<std::string>{
      "HOME=" + home().string(), "NO_COLOR=1", "ANTIGRAVITY_KI_DIR=" + (scratch_ / "ki").string(),
      std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name))
      options.env->push_back(std::string(name) + "=" + value);
  }
  options.time_out = 120s;
  const std::string binary = testing::korvel_binary().string();

  // The first watcher writes its standard output to a file, so that the test sees the start-up
  // finish (its last line) before it stops the watcher; the shell execs the binary, which keeps
  // the watcher's own exit status.
  const fs::path shown = scratch_ / "first.out";
  std::optional<platform::RunResult> first;
  std::thread runner([&] {
    first = platform::run_process(
        {"/bin/sh", "-c", "exec \"$0\" watch >\"$1\"", binary, shown.string()}, options);
  });
  const std::string synced =
      "  Brain synced -- KORVEL_CONTEXT.md, CLAUDE.md, .cursorrules, KI updated\n";
  const auto first_out = [&] { return fs::exists(shown) ? read_file(shown) : std::string(); };
  testing::eventually([&] { return first_out().find(synced) != std::string::npos; }, 60s, 50ms);
  const fs::path lock = root / ".korvel" / "watcher.lock";
  const std::string pid = fs::exists(lock) ? read_file(lock) : std::string();

  platform::RunOptions second_options = options;
  second_options.time_out = 60s;
  const platform::RunResult second = platform::run_process({binary, "start"}, second_options);
  // Stop the first watcher the way a user does, by its process id.
  if (!pid.empty()) ::kill(static_cast<pid_t>(std::stol(pid)), SIGINT);
  runner.join();

  ASSERT_TRUE(first);
  const std::string out = first_out();
  EXPECT_FALSE(first->timed_out) << out << first->err;
  EXPECT_EQ(first->signal, SIGINT) << out << first->err;
  EXPECT_NE(out.find("▶ Watching " + root.string() + " ...\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n  👁 Watching for changes. Press Ctrl-C to stop.\n\n" + synced),
            std::string::npos)
      << out;
  ASSERT_FALSE(pid.empty());
  EXPECT_EQ(second.exit_code, 1) << second.out;
  EXPECT_EQ(second.err, "Error: Watcher daemon is already running under PID: " + pid + "\n");
}

// The binary with --bridge on a port another program holds: the command fails before the loop
// and the token file stays as it was.
TEST_F(WatchCommandTest, BinaryBridgeOnATakenPortFailsAndKeepsTheToken) {
  const fs::path root = make_project();
  write_file(root / ".korvel" / "bridge_token", "old-token");
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);

  platform::RunOptions options;
  options.cwd = root;
  options.env = std::vector<std::string>{
      "HOME=" + home().string(), "NO_COLOR=1", "ANTIGRAVITY_KI_DIR=" + (scratch_ / "ki").string(),
      "KORVEL_BRIDGE_PORT=" + std::to_string(ntohs(address.sin_port)),
      std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name))
      options.env->push_back(std::string(name) + "=" + value);
  }
  options.time_out = 60s;
  const platform::RunResult result =
      platform::run_process({testing::korvel_binary().string(), "watch", "--bridge"}, options);
  ::close(holder);
  EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
  EXPECT_NE(result.err.find("Failed to bind loopback address for the AI Integration Bridge"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(result.out.find("Watching for changes"), std::string::npos) << result.out;
  EXPECT_EQ(read_file(root / ".korvel" / "bridge_token"), "old-token");
}

// A second `watch --bridge` while another watcher holds the lock is refused before its bridge
// starts: the token the running bridge serves stays in the file.
TEST_F(WatchCommandTest, BinarySecondBridgeIsRefusedBeforeItReplacesTheToken) {
  const fs::path root = make_project();
  write_file(root / ".korvel" / "bridge_token", "running-token");
  const fs::path lock = root / ".korvel" / "watcher.lock";
  write_file(lock, std::to_string(getpid()));
  const int held = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

  platform::RunOptions options;
  options.cwd = root;
  options.env = std::vector<std::string>{
      "HOME=" + home().string(), "NO_COLOR=1", "KORVEL_BRIDGE_PORT=0",
      "ANTIGRAVITY_KI_DIR=" + (scratch_ / "ki").string(),
      std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name))
      options.env->push_back(std::string(name) + "=" + value);
  }
  options.time_out = 60s;
  const platform::RunResult result =
      platform::run_process({testing::korvel_binary().string(), "watch", "--bridge"}, options);
  ::close(held);
  EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
  EXPECT_EQ(result.err, "Error: Watcher daemon is already running under PID: " +
                            std::to_string(getpid()) + "\n");
  EXPECT_EQ(result.out.find("Integration Bridge"), std::string::npos) << result.out;
  EXPECT_EQ(read_file(root / ".korvel" / "bridge_token"), "running-token");
}

}  // namespace
}  // namespace korvel
