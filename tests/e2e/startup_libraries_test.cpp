// The libraries only some commands use are loaded by those commands, never at start: a short
// command maps none of them (nor the libraries they pull in).

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "support/scratch.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// The dynamic loader's trace of one run of the executable with `args`, which exits with
// `exit_code`.
std::string loader_trace(const std::vector<std::string>& args, int exit_code) {
  platform::RunOptions options;
  options.env.emplace();
  for (char** entry = environ; *entry != nullptr; ++entry) options.env->emplace_back(*entry);
  options.env->emplace_back("LD_DEBUG=libs");
  std::vector<std::string> argv = {testing::korvel_binary().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  const platform::RunResult run = platform::run_process(argv, options);
  EXPECT_EQ(run.exit_code, exit_code) << run.err;
  EXPECT_NE(run.err.find("libc.so.6"), std::string::npos) << "no loader trace:\n" << run.err;
  return run.err;
}

TEST(StartupLibraries, ShortCommandsLoadNoneOfTheFirstUseLibraries) {
  struct Run {
    std::vector<std::string> args;
    int exit_code;
  };
  for (const Run& run : {Run{{"--version"}, 0}, Run{{"help"}, 0}, Run{{"--bogus"}, 2}}) {
    const std::string trace = loader_trace(run.args, run.exit_code);
    for (const char* library :
         {"libnotify", "libglib-2.0", "libgobject-2.0", "libcurl", "libgit2", "libcrypto", "libssl",
          "libicuuc", "libicudata", "libpng16", "libsqlite3", "libarchive"}) {
      EXPECT_EQ(trace.find(library), std::string::npos)
          << run.args[0] << " loads " << library << ":\n"
          << trace;
    }
  }

  // A SQLite that cannot be loaded (here a file of that name that is no library, found first on
  // the library path) leaves short commands alone and fails the first database open by name.
  testing::ScratchDir dir;
  testing::write_file(dir / "lib" / "libsqlite3.so.0", "not a library\n");
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "project");
  const std::map<std::string, std::string> env = {{"HOME", (dir / "home").string()},
                                                  {"XDG_CONFIG_HOME", (dir / "config").string()},
                                                  {"LD_LIBRARY_PATH", (dir / "lib").string()}};
  EXPECT_EQ(testing::run_korvel({"--version"}, dir / "project", env).exit_code, 0);
  const testing::RunResult init = testing::run_korvel({"init"}, dir / "project", env);
  EXPECT_EQ(init.exit_code, 1) << init.err;
  EXPECT_NE(init.err.find("SQLite is unavailable: "), std::string::npos) << init.err;
  EXPECT_NE(init.err.find((dir / "lib" / "libsqlite3.so.0").string()), std::string::npos)
      << init.err;
}

}  // namespace
}  // namespace korvel
