#pragma once
// Test support: a scratch folder per test (kept when the test fails), scoped environment
// variables, and running the built executable.

#include <gtest/gtest.h>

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

// Sets (or with nullopt unsets) an environment variable for the scope.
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
};

// Runs the built ai-korvel with `args` in `cwd`, with exactly the environment `env` (plus PATH),
// feeding `input` on standard input.
RunResult run_korvel(const std::vector<std::string>& args, const fs::path& cwd,
                     const std::map<std::string, std::string>& env, const std::string& input = "");

fs::path korvel_binary();

}  // namespace korvel::testing
