/*
 * Checks the PATH report text. A PATH entry counts as the binary's folder when it differs only by
 * trailing or doubled slashes, "." or ".." pieces, or spaces around the colon. A case change, a
 * parent folder, an entry that climbs back out, and empty entries do not count. With no PATH
 * value, the report gives a Bash/Zsh export line for the folder instead.
 */
#include "core/project/path_check.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/style.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// Colour is switched off before and after each test, so the expected strings carry no escape
// codes.
class PathCheck : public ::testing::Test {
 protected:
  void SetUp() override { style::set_enabled(false); }
  void TearDown() override { style::set_enabled(false); }
};

TEST_F(PathCheck, BinaryOnPath) {
  const fs::path folder = "/opt/korvel/bin";
  const std::string found = "  PATH:                  korvel binary found on PATH ✓\n";
  for (const char* path_var :
       {"/usr/bin:/opt/korvel/bin/", "/usr/bin: /opt/korvel/bin :/bin", "/opt//korvel/bin",
        "/usr/bin:/opt/korvel/bin/.", "/opt/korvel/./bin", "/opt/korvel/lib/../bin/",
        "/opt/korvel/bin/./"}) {
    EXPECT_EQ(path_check::binary_on_path_text(folder, std::string_view(path_var)), found)
        << path_var;
  }
  // Only the recipe of this system's shells.
  std::string rule;
  for (int i = 0; i < 49; ++i) rule += "─";
  EXPECT_EQ(path_check::binary_on_path_text(folder, std::nullopt),
            "\n  ⚠  korvel is NOT on your system PATH.\n  " + rule +
                "\n  To fix permanently, run ONE of these:\n\n"
                "  Bash / Zsh (~/.bashrc or ~/.zshrc):\n"
                "    export PATH=\"$PATH:/opt/korvel/bin\"\n\n");
  for (const char* path_var :
       {"/opt/Korvel/bin", "/opt/korvel", "/opt/korvel/bin/..", ".", "", ":"}) {
    EXPECT_NE(path_check::binary_on_path_text(folder, std::string_view(path_var)), found)
        << path_var;
  }
  // The folder given may itself end in a slash and still match an entry that ends in "/.".
  EXPECT_EQ(
      path_check::binary_on_path_text("/opt/korvel/bin/", std::string_view("/opt/korvel/bin/.")),
      found);
}

}  // namespace
}  // namespace korvel
