// Log lines of the built executable follow the console's colour rule for the stream they are
// written to: a pipe gets plain lines unless colour is forced.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/scratch.hpp"

namespace korvel {
namespace {

using testing::ScratchDir;

// The log line `backup` writes at info, "... INFO ai_korvel::utils: Backup created at: ...".
std::string backup_log_line(const std::string& text) {
  const std::size_t at = text.find("Backup created at: ");
  if (at == std::string::npos) return "";
  const std::size_t start = text.rfind('\n', at);
  return text.substr(start == std::string::npos ? 0 : start + 1, at - start);
}

TEST(LogColourE2e, LogLinesOnAPipeAreColouredOnlyWhenForced) {
  ScratchDir home;
  ScratchDir work;
  const std::map<std::string, std::string> base = {{"HOME", home.path().string()}};
  ASSERT_EQ(testing::run_korvel({"init"}, work.path(), base).exit_code, 0);

  struct Case {
    const char* name;
    std::map<std::string, std::string> extra;
    bool colour;
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, false},
      {"CLICOLOR=0", {{"CLICOLOR", "0"}}, false},
      {"NO_COLOR empty", {{"NO_COLOR", ""}}, false},
      {"CLICOLOR_FORCE=1", {{"CLICOLOR_FORCE", "1"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> env = base;
    env.insert(c.extra.begin(), c.extra.end());
    const testing::RunResult result = testing::run_korvel({"backup"}, work.path(), env);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const std::string line = backup_log_line(result.out);
    ASSERT_NE(line, "") << result.out;
    if (c.colour) {
      EXPECT_NE(line.find("\x1b[32m INFO\x1b[0m"), std::string::npos) << line;
    } else {
      EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
      EXPECT_NE(line.find(" INFO ai_korvel::utils: "), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace korvel
