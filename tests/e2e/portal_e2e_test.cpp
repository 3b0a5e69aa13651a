// Runs the built executable's `start-portal` the way a user does: the "Starting" line, the banner
// once bound, answers over HTTP, a busy port and the bind address setting. Standard output goes
// to a file so the test can read the port from the banner while the server runs; each server is
// ended with SIGTERM by the process id its shell wrote before becoming it.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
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

#include "platform/process.hpp"
#include "support/http_request.hpp"
#include "support/scratch.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using testing::ScratchDir;

const std::string kStarting = "\n  ✦ Starting AI-KORVEL™ Portal API server...\n";

std::string banner(const std::string& port) {
  return "\n  ✦ AI-KORVEL™ Portal API Server\n"
         "  → Listening on  http://localhost:" + port + "\n"
         "  → Dev API       http://localhost:" + port + "/api/v1/dev/projects\n"
         "  → Admin API     http://localhost:" + port + "/api/v1/admin/stats\n\n";
}

std::string text_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// One `ai-korvel start-portal` process, its standard output and error in files.
class Portal {
 public:
  Portal(const fs::path& folder, const fs::path& cwd, std::map<std::string, std::string> env,
         std::vector<std::string> args)
      : out_(folder / "out.txt"), err_(folder / "err.txt"), pid_file_(folder / "pid") {
    std::vector<std::string> argv = {"/bin/sh", "-c",
                                     "echo $$ >\"$1\"; out=$2; err=$3; shift 3; exec \"$@\" >\"$out\" 2>\"$err\"",
                                     "sh", pid_file_.string(), out_.string(), err_.string(),
                                     testing::korvel_binary().string(), "start-portal"};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::RunOptions options;
    options.cwd = cwd;
    options.env = std::vector<std::string>{};
    env.emplace("PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) env.emplace(name, value);
    }
    for (const auto& [name, value] : env) options.env->push_back(name + "=" + value);
    options.time_out = 240s;
    runner_ = std::thread([this, argv, options] {
      result_ = platform::run_process(argv, options);
      done_ = true;
    });
  }
  ~Portal() { stop(); }

  std::string out() const { return text_of(out_); }
  std::string err() const { return text_of(err_); }

  // The port of the banner's first address line, once it is printed; 0 if the process ended
  // or the time-out passed first.
  std::uint16_t port() const {
    const std::string marker = "Listening on  http://localhost:";
    for (const auto until = Steady::now() + 120s; Steady::now() < until;) {
      const std::string text = out();
      const std::size_t at = text.find(marker);
      if (at != std::string::npos && text.find("Admin API", at) != std::string::npos) {
        return static_cast<std::uint16_t>(std::atoi(text.c_str() + at + marker.size()));
      }
      if (done_) return 0;
      std::this_thread::sleep_for(10ms);
    }
    return 0;
  }

  const platform::RunResult& stop() {
    if (!done_) {
      const long pid = std::atol(text_of(pid_file_).c_str());
      if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGTERM);
    }
    if (runner_.joinable()) runner_.join();
    return result_;
  }

 private:
  fs::path out_;
  fs::path err_;
  fs::path pid_file_;
  std::thread runner_;
  std::atomic<bool> done_{false};
  platform::RunResult result_;
};

class PortalE2e : public ::testing::Test {
 protected:
  PortalE2e() {
    fs::create_directories(scratch_ / "home");
    fs::create_directories(scratch_ / "work");
    testing::write_file(scratch_ / "work" / "portal" / "index.html", "<h1>dashboard</h1>");
  }
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) const {
    extra.emplace("HOME", (scratch_ / "home").string());
    extra.emplace("NO_COLOR", "1");
    return extra;
  }
  std::unique_ptr<Portal> start(const std::string& name, std::vector<std::string> args,
                                std::map<std::string, std::string> extra = {}) {
    fs::create_directories(scratch_ / name);
    return std::make_unique<Portal>(scratch_ / name, scratch_ / "work", env(std::move(extra)), std::move(args));
  }
  ScratchDir scratch_;
};

// What one request gets from the running binary. `status` none: the request reached a route,
// whatever its handler answers (neither 404 nor 405).
struct Row {
  std::string request;
  std::optional<int> status;
  std::optional<std::string> body = std::nullopt;
};

TEST_F(PortalE2e, PrintsStartingThenTheBannerAndServes) {
  const auto portal = start("main", {"--port", "0"});
  const std::uint16_t port = portal->port();
  ASSERT_NE(port, 0) << portal->out() << portal->err();
  EXPECT_EQ(portal->out(), kStarting + banner(std::to_string(port)));

  const std::vector<Row> rows = {
      {"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", 200, "<h1>dashboard</h1>"},
      {"GET /missing.js HTTP/1.1\r\nHost: localhost\r\n\r\n", 404, ""},
      {"OPTIONS /api/v1/dev/hubs HTTP/1.1\r\nHost: localhost\r\n\r\n", 200, ""},
      {"PUT /api/v1/dev/hubs HTTP/1.1\r\nHost: localhost\r\n\r\n", 405, ""},
      {"GET / HTTP/1.1\r\nHost: example.com\r\n\r\n", 403, "Host not allowed"},
      {"GET /api/v1/health HTTP/1.1\r\nHost: localhost\r\n\r\n", std::nullopt},
      {"GET /api/v1/dev/stats HTTP/1.1\r\nHost: localhost\r\n\r\n", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.request);
    const testing::HttpAnswer answer = testing::http_exchange(port, row.request);
    ASSERT_TRUE(answer.complete);
    if (row.status) {
      EXPECT_EQ(answer.status, *row.status);
    } else {
      EXPECT_NE(answer.status, 404);
      EXPECT_NE(answer.status, 405);
    }
    if (row.body) {
      EXPECT_EQ(answer.body, *row.body);
    }
  }

  // A second server on the same port fails at the bind, after its "Starting" line only.
  const auto busy = testing::run_korvel({"start-portal", "--port", std::to_string(port)}, scratch_ / "work", env());
  EXPECT_EQ(busy.exit_code, 1);
  EXPECT_EQ(busy.out, kStarting);
  EXPECT_EQ(busy.err, "Error: Address already in use (os error 98)\n");

  EXPECT_EQ(portal->err(), "");
  EXPECT_EQ(portal->stop().signal, SIGTERM);
}

TEST_F(PortalE2e, BindsTheAddressOfTheSetting) {
  const auto portal = start("bind", {"-p", "0"}, {{"KORVEL_PORTAL_BIND", "127.0.0.2"}});
  const std::uint16_t port = portal->port();
  ASSERT_NE(port, 0) << portal->out() << portal->err();
  EXPECT_EQ(portal->out(), kStarting + banner(std::to_string(port)));  // localhost all the same
  const auto answer = testing::http_exchange(port, "GET / HTTP/1.1\r\nHost: 127.0.0.2\r\n\r\n", false, "127.0.0.2");
  EXPECT_EQ(answer.status, 200);
  EXPECT_FALSE(testing::HttpConnection(port, "127.0.0.1").connected());

  const auto invalid = testing::run_korvel({"start-portal", "--port", "0"}, scratch_ / "work",
                                           env({{"KORVEL_PORTAL_BIND", "localhost"}}));
  EXPECT_EQ(invalid.exit_code, 1);
  EXPECT_EQ(invalid.out, kStarting);
  EXPECT_EQ(invalid.err, "Error: Invalid KORVEL_PORTAL_BIND address: localhost\n");
}

}  // namespace
}  // namespace korvel
