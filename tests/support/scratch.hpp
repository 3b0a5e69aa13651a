#pragma once
// Test support: a scratch folder per test (kept when the test fails), scoped environment
// variables, and running the built executable.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvel::testing {

namespace fs = std::filesystem;

// A fresh folder under the system temp dir, removed at the end unless the test failed.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& child) const { return path_ / child; }

 private:
  fs::path path_;
};

// Sets (or with nullopt unsets) an environment variable for the scope. Only for a test about
// the process environment itself, or for what a library or child process reads from it: modules
// take their settings and the user's folders as values.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

void write_file(const fs::path& path, const std::string& content);
std::string read_file(const fs::path& path);

struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
  bool timed_out = false;
};

// How long a child may run before it and its process group are killed.
inline constexpr std::chrono::seconds kRunTimeout{120};

// Runs `program` with `args` in `cwd`, with exactly the environment `env` (plus PATH and the
// sanitizer settings), feeding `input` on standard input while both output streams are read, so
// that no pipe can fill up and stall either side. A child still running after `timeout` is killed
// with its whole process group and the run is recorded as a test failure carrying the output so
// far. `exit_code` is 128 + the signal for a child killed by one, and 127 for a program that
// cannot be started (the reason on `err`). Built on platform::run_process.
RunResult run_program(const fs::path& program, const std::vector<std::string>& args,
                      const fs::path& cwd, const std::map<std::string, std::string>& env,
                      const std::string& input = "",
                      std::chrono::milliseconds timeout = kRunTimeout);

// run_program for the built ai-korvel.
RunResult run_korvel(const std::vector<std::string>& args, const fs::path& cwd,
                     const std::map<std::string, std::string>& env, const std::string& input = "",
                     std::chrono::milliseconds timeout = kRunTimeout);

// True under continuous integration (CI set to anything but "", "0" or "false").
bool in_ci();

// GTEST_SKIP that fails instead under continuous integration, where a skipped test would pass
// unnoticed. Takes a streamed reason like GTEST_SKIP.
#define KORVEL_SKIP_OUTSIDE_CI()                                                                 \
  return GTEST_MESSAGE_AT_(__FILE__, __LINE__,                                                   \
                           ::korvel::testing::in_ci() ? "Skipped, which fails in CI" : "",       \
                           ::korvel::testing::in_ci() ? ::testing::TestPartResult::kFatalFailure \
                                                      : ::testing::TestPartResult::kSkip)

fs::path korvel_binary();

}  // namespace korvel::testing
