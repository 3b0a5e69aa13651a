#include "support/scratch.hpp"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>

#include "base/error.hpp"
#include "platform/process.hpp"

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

std::string command_line(const fs::path& program, const std::vector<std::string>& args) {
  std::string line = program.string();
  for (const std::string& arg : args) line += " " + arg;
  return line;
}

}  // namespace

RunResult run_program(const fs::path& program, const std::vector<std::string>& args,
                      const fs::path& cwd, const std::map<std::string, std::string>& env,
                      const std::string& input, std::chrono::milliseconds timeout) {
  platform::RunOptions options;
  options.cwd = cwd;
  options.input = input;
  options.time_out = timeout;
  options.env.emplace();
  bool has_path = false;
  for (const auto& [key, value] : env) {
    options.env->push_back(key + "=" + value);
    if (key == "PATH") has_path = true;
  }
  if (!has_path) {
    const char* path = std::getenv("PATH");
    options.env->push_back(std::string("PATH=") + (path ? path : "/usr/bin:/bin"));
  }
  // Sanitizer settings pass through so that the child reports like the tests do.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name))
      options.env->push_back(std::string(name) + "=" + value);
  }
  std::vector<std::string> argv = {program.string()};
  argv.insert(argv.end(), args.begin(), args.end());

  RunResult result;
  platform::RunResult run;
  try {
    run = platform::run_process(argv, options);
  } catch (const std::exception& error) {
    // As a shell reports a program it cannot run (also a missing `cwd`).
    result.exit_code = 127;
    result.err = one_line(error) + "\n";
    return result;
  }
  result.out = std::move(run.out);
  result.err = std::move(run.err);
  result.timed_out = run.timed_out;
  result.exit_code = run.signal != 0 ? 128 + run.signal : run.exit_code;
  if (result.timed_out) {
    ADD_FAILURE() << command_line(program, args) << " still ran after " << timeout.count()
                  << " ms and was killed with its process group\n--- standard output so far ---\n"
                  << result.out << "\n--- standard error so far ---\n"
                  << result.err;
  }
  return result;
}

RunResult run_korvel(const std::vector<std::string>& args, const fs::path& cwd,
                     const std::map<std::string, std::string>& env, const std::string& input,
                     std::chrono::milliseconds timeout) {
  return run_program(korvel_binary(), args, cwd, env, input, timeout);
}

}  // namespace korvel::testing
