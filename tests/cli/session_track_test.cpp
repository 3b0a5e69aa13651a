// The `session` command: its hint without the switch, and the focus tracker run by the binary.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/style.hpp"
#include "base/text.hpp"
#include "cli/banner.hpp"
#include "core/index/local_index.hpp"
#include "core/project/intent.hpp"
#include "core/project/path_check.hpp"
#include "platform/process.hpp"
#include "support/run_arm.hpp"
#include "support/scratch.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

class SessionTrackTest : public ::testing::Test {
 protected:
  SessionTrackTest() : colour_was_(style::enabled()) {
    style::set_enabled(false);
    banner_ = cli::banner_text();
    fs::create_directories(home());
    fs::create_directories(project() / ".korvel");
    fs::create_directories(scratch_ / "elsewhere");
  }
  ~SessionTrackTest() override { style::set_enabled(colour_was_); }

  fs::path home() const { return scratch_ / "home"; }
  fs::path project() const { return scratch_ / "work" / "app"; }

  testing::RunResult run(const std::vector<std::string>& args, const fs::path& cwd) const {
    return testing::run_arm(args, {.cwd = cwd, .home = home()});
  }
  std::string after_banner(const testing::RunResult& result) const {
    EXPECT_EQ(result.out.rfind(banner_, 0), 0u) << result.out;
    return result.out.substr(std::min(banner_.size(), result.out.size()));
  }

  ScratchDir scratch_;
  std::string banner_;
  bool colour_was_;
};

TEST_F(SessionTrackTest, WithoutTheSwitchPrintsTheHintAnywhere) {
  const auto result = run({"session"}, scratch_ / "elsewhere");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(after_banner(result),
            "⚠ Please use --track to start the background session focus score poller.\n");
  EXPECT_EQ(result.err, "");
}

TEST_F(SessionTrackTest, TrackingOutsideAProjectFailsBeforeStarting) {
  const auto result = run({"session", "--track"}, scratch_ / "elsewhere");
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(after_banner(result), "");
  EXPECT_EQ(result.err.rfind("Error: No Korvel project detected in current directory", 0), 0u)
      << result.err;
}

// The binary polls at once, prints the start lines and the first tick's line, writes the focus
// list, and keeps running until it is killed.
TEST_F(SessionTrackTest, TheBinaryTracksTheProjectUntilKilled) {
  testing::write_file(project() / "src" / "main.py", "print(1)\n");
  {
    auto db = local_index::bootstrap_local_index(project());
    db.prepare(
          "INSERT INTO memory_units (id, unit_type, file_path, content, created_at, updated_at) "
          "VALUES ('1', 'file', 'src/main.py', '', 't', 't')")
        .run();
  }
  platform::RunOptions options;
  options.cwd = project() / "src";
  options.env = std::vector<std::string>{"HOME=" + home().string(), "NO_COLOR=1"};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name))
      options.env->push_back(std::string(name) + "=" + value);
  }
  options.time_out = std::chrono::seconds(6);
  const auto result =
      platform::run_process({testing::korvel_binary().string(), "session", "--track"}, options);

  EXPECT_TRUE(result.timed_out);
  const std::string started = "\n◎ Intent tracker started — polling every 15s\n  → Focus state → " +
                              text::path_text(intent::intent_log_path(project())) + "\n\n" +
                              "  ◎ Focus update: 1 HIGH-priority file(s) in active edit zone\n";
  EXPECT_NE(result.out.find(started), std::string::npos) << result.out;
  EXPECT_EQ(result.err, "");
  const auto log = intent::load_log(project());
  ASSERT_TRUE(log);
  ASSERT_EQ(log->entries.size(), 1u);
  EXPECT_EQ(log->entries[0].file_path, "src/main.py");
  EXPECT_EQ(log->entries[0].score, 100u);
}

}  // namespace
}  // namespace korvel
