// The install step as a user runs it: `cmake --install` of this build into a fresh prefix gives
// PREFIX/bin/ai-korvel and the `korvel` every hint names, and the installed binary registers
// itself, not the build's, to start at log-on.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "support/scratch.hpp"
#include "watch/autostart.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;

testing::RunResult install_into(const fs::path& prefix) {
  return testing::run_program(KORVEL_CMAKE_COMMAND,
                              {"--install", KORVEL_BUILD_DIR, "--prefix", prefix.string()},
                              fs::path(KORVEL_BUILD_DIR), {});
}

TEST(Install, IntoAPrefixGivesKorvelBesideAiKorvel) {
  testing::ScratchDir scratch;
  const fs::path prefix = scratch / "prefix";
  const testing::RunResult installed = install_into(prefix);
  ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
  const fs::path bin = prefix / "bin";
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(bin / "ai-korvel")));
  EXPECT_EQ(fs::read_symlink(bin / "korvel"), "ai-korvel");  // moves with the prefix

  fs::create_directories(scratch / "home");
  const std::map<std::string, std::string> env = {
      {"HOME", (scratch / "home").string()},
      {"XDG_CONFIG_HOME", (scratch / "config").string()},
      {"NO_COLOR", "1"}};
  const testing::RunResult version =
      testing::run_program(bin / "korvel", {"--version"}, scratch.path(), env);
  EXPECT_EQ(version.exit_code, 0) << version.err;
  EXPECT_EQ(version.out, "ai-korvel 1.0.0\n");

  const testing::RunResult registered =
      testing::run_program(bin / "korvel", {"autostart"}, scratch.path(), env);
  EXPECT_EQ(registered.exit_code, 0) << registered.err;
  EXPECT_TRUE(registered.out.ends_with("  ✅ AI-KORVEL Vudi Zorovado added to OS startup.\n"))
      << registered.out;
  EXPECT_EQ(testing::read_file(scratch / "config" / "autostart" / "AI-KORVEL.desktop"),
            autostart::desktop_entry_text(autostart::build_entry((bin / "ai-korvel").string())));

  // Installing again over the installed files (and the link) succeeds.
  const testing::RunResult again = install_into(prefix);
  EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_EQ(testing::run_program(bin / "korvel", {"--version"}, scratch.path(), env).out,
            "ai-korvel 1.0.0\n");
}

}  // namespace
}  // namespace korvel
