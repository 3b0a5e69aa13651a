#include "platform/home.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/errors.hpp"
#include "support/scratch.hpp"

namespace korvel::platform {
namespace {

using testing::error_of;
using testing::ScopedEnv;
namespace fs = std::filesystem;

// The settings as the process environment holds them, through to the folders.
TEST(UserFolders, ResolvedFromTheEnvironmentAtEachRead) {
  struct Case {
    std::string home;
    std::optional<std::string> xdg;
    std::optional<std::string> ki;
    fs::path config;
    fs::path knowledge;
  };
  const std::vector<Case> cases = {
      {"/h1", std::nullopt, std::nullopt, "/h1/.config", "/h1/.gemini/antigravity/knowledge"},
      {"/h2", "/xdg", "/ki", "/xdg", "/ki"},
      // A relative XDG_CONFIG_HOME is invalid; a relative knowledge folder is used unchanged.
      {"/h3", "rel/xdg", "rel/ki", "/h3/.config", "rel/ki"},
      {"/h4", "", "", "/h4/.config", "/h4/.gemini/antigravity/knowledge"},
      {"/h5", std::nullopt, "/k\xff", "/h5/.config", "/h5/.gemini/antigravity/knowledge"},
  };
  for (const Case& c : cases) {
    // The environment stays: this reads it, through read_settings, as the front end does.
    ScopedEnv home("HOME", c.home);
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv ki("ANTIGRAVITY_KI_DIR", c.ki);
    const UserFolders folders = resolve_user_folders(read_settings());
    EXPECT_EQ(folders, (UserFolders{fs::path(c.home), c.config, c.knowledge})) << c.home;
  }
}

TEST(UserFolders, AMissingFolderIsTheHomeError) {
  const UserFolders none;
  for (const auto& require : {&UserFolders::require_home, &UserFolders::require_config,
                              &UserFolders::require_knowledge}) {
    EXPECT_EQ(error_of([&] { (none.*require)(); }), "Cannot determine home directory");
  }
  const UserFolders some{"/h", "/c", "/k"};
  EXPECT_EQ(some.require_home(), "/h");
  EXPECT_EQ(some.require_config(), "/c");
  EXPECT_EQ(some.require_knowledge(), "/k");
}

}  // namespace
}  // namespace korvel::platform
