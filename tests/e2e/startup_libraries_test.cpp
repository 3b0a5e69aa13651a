// The libraries only some commands use are loaded by those commands, never at start: a short
// command maps none of them (nor the libraries they pull in).

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/process.hpp"
#include "support/scratch.hpp"

namespace korvel {
namespace {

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
    for (const char* library : {"libnotify", "libglib-2.0", "libgobject-2.0", "libcurl", "libgit2",
                                "libcrypto", "libssl", "libicuuc", "libicudata", "libpng16"}) {
      EXPECT_EQ(trace.find(library), std::string::npos)
          << run.args[0] << " loads " << library << ":\n" << trace;
    }
  }
}

}  // namespace
}  // namespace korvel
