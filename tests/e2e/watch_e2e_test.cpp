// Runs the built executable's `watch` the way a user does, on a temporary project, and checks
// what a user sees from outside: the manifest's evolution ledger, the bridge's answers, the
// loop-guard alert and the single-instance lock. Standard output goes to a file so the test can
// follow it while the watcher runs; the watchers are stopped with SIGINT by process id.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/project/manifest.hpp"
#include "platform/process.hpp"
#include "support/scratch.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;
using Steady = std::chrono::steady_clock;

// The file's text, or empty when it cannot be read (yet).
std::string text_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct HttpAnswer {
  int status = 0;  // 0: no answer
  std::string text;
};

// One request on a fresh loopback connection; the bridge answers and closes.
HttpAnswer http_get(int port, const std::string& target, const std::string& token) {
  HttpAnswer answer;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return answer;
  timeval wait{};
  wait.tv_sec = 60;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return answer;
  }
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                              token + "\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return answer;
  }
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    answer.text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (answer.text.rfind("HTTP/1.1 ", 0) == 0 && answer.text.size() >= 12) {
    answer.status = std::atoi(answer.text.substr(9, 3).c_str());
  }
  return answer;
}

// One `ai-korvel watch` process with its standard output in a file.
class Watcher {
 public:
  Watcher(const fs::path& out, platform::RunOptions options, std::vector<std::string> args)
      : out_(out) {
    std::vector<std::string> argv = {"/bin/sh", "-c", "out=$1; shift; exec \"$@\" >\"$out\"", "sh",
                                     out.string(), testing::korvel_binary().string(), "watch"};
    argv.insert(argv.end(), args.begin(), args.end());
    runner_ = std::thread([this, argv, options] {
      result_ = platform::run_process(argv, options);
      done_ = true;
    });
  }
  ~Watcher() {
    if (runner_.joinable()) runner_.join();
  }

  std::string out() const { return text_of(out_); }
  bool done() const { return done_; }

  // Waits until the output holds `text`; the instant it was seen, or none at the time-out or
  // when the process ended without it.
  std::optional<Steady::time_point> wait_for(const std::string& text,
                                             std::chrono::seconds limit = 120s) const {
    const auto until = Steady::now() + limit;
    while (Steady::now() < until) {
      if (out().find(text) != std::string::npos) return Steady::now();
      if (done_) return out().find(text) != std::string::npos ? std::optional(Steady::now())
                                                              : std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  // Ends the process by its id, as a user does, and waits for it.
  const platform::RunResult& stop(long pid) {
    if (pid > 0 && !done_) ::kill(static_cast<pid_t>(pid), SIGINT);
    return finish();
  }
  const platform::RunResult& finish() {
    if (runner_.joinable()) runner_.join();
    return result_;
  }

 private:
  fs::path out_;
  std::thread runner_;
  std::atomic<bool> done_{false};
  platform::RunResult result_;
};

class WatchE2e : public ::testing::Test {
 protected:
  WatchE2e() {
    fs::create_directories(scratch_ / "home");
    const fs::path made = scratch_ / "proj";
    fs::create_directories(made / ".korvel");
    fs::create_directories(made / "src");
    manifest::KorvelManifest m = manifest::new_manifest("proj", made, "rust");
    m.config.auto_backup = false;
    manifest::save(m, made);
    root_ = fs::canonical(made);
  }

  platform::RunOptions options() const {
    platform::RunOptions options;
    options.cwd = root_;
    options.env = std::vector<std::string>{
        "HOME=" + (scratch_ / "home").string(), "NO_COLOR=1", "KORVEL_BRIDGE_PORT=0",
        "ANTIGRAVITY_KI_DIR=" + (scratch_ / "ki").string(),
        std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) {
        options.env->push_back(std::string(name) + "=" + value);
      }
    }
    options.time_out = 240s;
    return options;
  }

  // Indexes the project with the binary's `power-up`, as a user does before watching.
  void power_up() const {
    platform::RunOptions run = options();
    const platform::RunResult result =
        platform::run_process({testing::korvel_binary().string(), "power-up", root_.string()}, run);
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  }

  std::unique_ptr<Watcher> start(const std::string& name, std::vector<std::string> args = {}) {
    return std::make_unique<Watcher>(scratch_ / (name + ".out"), options(), std::move(args));
  }

  long lock_pid() const {
    const std::string text = text_of(root_ / ".korvel" / "watcher.lock");
    return text.empty() ? 0 : std::atol(text.c_str());
  }

  std::vector<manifest::EvolutionEntry> ledger() const {
    return manifest::parse(read_file(manifest::manifest_path(root_))).evolution_ledger;
  }

  // The bridge's port from its banner line.
  static int bridge_port(const std::string& out) {
    const std::string marker = "Integration Bridge: http://127.0.0.1:";
    const std::size_t at = out.find(marker);
    return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + marker.size());
  }

  std::string token() const {
    std::string text = read_file(root_ / ".korvel" / "bridge_token");
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return text;
  }

  // Waits until the watcher reports a change of a file written now: the file watch may still be
  // setting up when the first brain sync is printed. Each attempt is a new file, so the loop
  // guard never counts two of them together.
  void wait_until_watching(const Watcher& watcher) {
    for (int attempt = 0; attempt < 60; ++attempt) {
      const std::string name = "probe" + std::to_string(attempt) + ".rs";
      write_file(root_ / name, "fn probe" + std::to_string(attempt) + "() {}\n");
      if (watcher.wait_for("↺ " + name, 2s)) return;
    }
    FAIL() << "the watcher never reported a change\n" << watcher.out();
  }

  ScratchDir scratch_;
  fs::path root_;
};

constexpr const char* kSynced = "Brain synced -- KORVEL_CONTEXT.md";

// Thirty files edited once each while another thread polls the focus stream: one ledger entry
// per file, every poll answered, and once the edits have settled the ledger stays as it is and
// never names what the watcher itself writes.
TEST_F(WatchE2e, EditsReachTheLedgerWhileTheStreamAnswersAndSettle) {
  constexpr int kFiles = 30;
  for (int i = 0; i < kFiles; ++i) {
    write_file(root_ / "src" / ("f" + std::to_string(i) + ".rs"), "fn old() {}\n");
  }
  // Indexed before the watcher starts, so its first comparison of the tree finds nothing new.
  power_up();
  const auto watcher = start("bridge", {"--bridge"});
  ASSERT_TRUE(watcher->wait_for(kSynced)) << watcher->out() << watcher->finish().err;
  const int port = bridge_port(watcher->out());
  ASSERT_GT(port, 0) << watcher->out();
  const std::string bearer = token();
  ASSERT_FALSE(bearer.empty());
  wait_until_watching(*watcher);

  std::atomic<bool> editing{true};
  std::map<int, int> statuses;  // status -> count
  std::thread poller([&] {
    while (editing) {
      ++statuses[http_get(port, "/v1/context/stream", bearer).status];
      std::this_thread::sleep_for(20ms);
    }
    ++statuses[http_get(port, "/v1/context/stream", bearer).status];
  });
  for (int i = 0; i < kFiles; ++i) {
    write_file(root_ / "src" / ("f" + std::to_string(i) + ".rs"),
               "fn new_" + std::to_string(i) + "() {}\nfn second() {}\n");
    std::this_thread::sleep_for(30ms);
  }
  const auto edited = [&] {
    const std::vector<manifest::EvolutionEntry> now = ledger();
    return std::count_if(now.begin(), now.end(), [](const manifest::EvolutionEntry& entry) {
      return entry.file_path.rfind("src/f", 0) == 0;
    });
  };
  bool all_seen = false;
  for (const auto until = Steady::now() + 120s; !all_seen && Steady::now() < until;) {
    all_seen = edited() >= kFiles;
    if (!all_seen) std::this_thread::sleep_for(50ms);
  }
  editing = false;
  poller.join();

  // Settled: two reads a few seconds apart are the same.
  const std::size_t settled = ledger().size();
  std::this_thread::sleep_for(3s);
  const std::vector<manifest::EvolutionEntry> later = ledger();
  const platform::RunResult& result = watcher->stop(lock_pid());
  ASSERT_TRUE(all_seen) << watcher->out() << result.err;
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.signal, SIGINT) << result.err;
  EXPECT_EQ(later.size(), settled);

  std::map<std::string, int> per_file;
  for (const manifest::EvolutionEntry& entry : later) {
    ++per_file[entry.file_path];
    EXPECT_EQ(entry.file_path.rfind(".korvel", 0), std::string::npos) << entry.file_path;
    for (const char* own : {"KORVEL_CONTEXT.md", "CLAUDE.md", ".cursorrules"}) {
      EXPECT_NE(entry.file_path, own);
    }
  }
  EXPECT_EQ(edited(), kFiles);
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(per_file["src/f" + std::to_string(i) + ".rs"], 1) << i;
  }
  ASSERT_EQ(statuses.size(), 1u) << "statuses other than 200: " << statuses.size();
  EXPECT_EQ(statuses.begin()->first, 200);
  EXPECT_GT(statuses.begin()->second, 1);
}

// Five saves of one file raise the loop-guard alert; during the pause that follows, the bridge
// still answers.
TEST_F(WatchE2e, TheBridgeAnswersDuringALoopGuardPause) {
  const auto watcher = start("guard", {"--bridge"});
  ASSERT_TRUE(watcher->wait_for(kSynced)) << watcher->out() << watcher->finish().err;
  const int port = bridge_port(watcher->out());
  ASSERT_GT(port, 0) << watcher->out();
  const std::string bearer = token();
  wait_until_watching(*watcher);

  // Spaced beyond the debounce window, so each save is its own event.
  for (int save = 0; save < 5; ++save) {
    write_file(root_ / "src" / "hot.rs", "fn hot_" + std::to_string(save) + "() {}\n");
    std::this_thread::sleep_for(600ms);
  }
  const std::optional<Steady::time_point> alerted = watcher->wait_for("VUDI ZOROVADO ALERT");
  ASSERT_TRUE(alerted) << watcher->out();
  const HttpAnswer answer = http_get(port, "/v1/context", bearer);
  const auto answered = Steady::now();
  const platform::RunResult& result = watcher->stop(lock_pid());

  EXPECT_EQ(answer.status, 200) << answer.text;
  EXPECT_LT(answered - *alerted, 3s);
  const std::string out = watcher->out();
  EXPECT_NE(out.find("Action: HALTING WATCHER — Pausing for 5 seconds"), std::string::npos) << out;
  EXPECT_EQ(result.signal, SIGINT) << result.err;
}

// Two watchers started at once on one project: one runs on, the other is refused with its id.
TEST_F(WatchE2e, TwoSimultaneousStartsLeaveOne) {
  const auto first = start("first");
  const auto second = start("second");
  const auto until = Steady::now() + 120s;
  while (!first->done() && !second->done() && Steady::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(first->done() || second->done()) << "neither start was refused";
  Watcher& loser = first->done() ? *first : *second;
  Watcher& winner = first->done() ? *second : *first;
  const platform::RunResult& refused = loser.finish();
  ASSERT_TRUE(winner.wait_for(kSynced)) << winner.out();
  const long pid = lock_pid();
  EXPECT_TRUE(platform::process_alive(pid));
  const platform::RunResult& stopped = winner.stop(pid);

  EXPECT_EQ(refused.exit_code, 1) << loser.out();
  EXPECT_EQ(refused.err,
            "Error: Watcher daemon is already running under PID: " + std::to_string(pid) + "\n");
  EXPECT_EQ(stopped.signal, SIGINT) << stopped.err;
}

}  // namespace
}  // namespace korvel
