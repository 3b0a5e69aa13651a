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

// The dynamic loader's trace of one run of the executable with `args`.
std::string loader_trace(const std::vector<std::string>& args) {
  platform::RunOptions options;
  options.env.emplace();
  for (char** entry = environ; *entry != nullptr; ++entry) options.env->emplace_back(*entry);
  options.env->emplace_back("LD_DEBUG=libs");
  std::vector<std::string> argv = {testing::korvel_binary().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  const platform::RunResult run = platform::run_process(argv, options);
  EXPECT_TRUE(run.succeeded()) << run.err;
  EXPECT_NE(run.err.find("libc.so.6"), std::string::npos) << "no loader trace:\n" << run.err;
  return run.err;
}

TEST(StartupLibraries, ShortCommandsLoadNeitherNotificationsNorHttp) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--version"},
                                               std::vector<std::string>{"help"}}) {
    const std::string trace = loader_trace(args);
    for (const char* library : {"libnotify", "libglib-2.0", "libgobject-2.0", "libcurl"}) {
      EXPECT_EQ(trace.find(library), std::string::npos) << args[0] << " loads " << library << ":\n"
                                                        << trace;
    }
  }
}

}  // namespace
}  // namespace korvel
