#include "base/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel {
namespace {

// A message quoting a file name or another program's output stays one line, and its controls
// never reach the terminal.
TEST(Log, EachEventIsOneLineWithControlCharactersEscaped) {
  std::vector<std::string> lines;
  log::install_for_test(0, [&](const std::string& line) { lines.push_back(line); });
  log::warn("watcher", "changed: evil\x1b]0;PWNED\a\n2026-01-01T00:00:00Z  INFO fake\ttab");
  log::install_for_test(0, {});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(
      " WARN ai_korvel::watcher: changed: evil\\x1b]0;PWNED\\x07\\x0a2026-01-01T00:00:00Z  INFO "
      "fake\ttab"))
      << lines[0];
}

}  // namespace
}  // namespace korvel
