// The one colour rule of the console, for every stream.
#include "base/style.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace korvel {
namespace {

using style::ColourSettings;

TEST(StyleTest, ColourRuleFollowsForceNoColorClicolorThenTheStream) {
  const std::optional<std::string> unset;
  struct Case {
    const char* name;
    ColourSettings settings;
    bool terminal;
    bool colour;
  };
  const Case cases[] = {
      {"terminal, nothing set", {}, true, true},
      {"pipe, nothing set", {}, false, false},
      {"NO_COLOR=1 on a terminal", {unset, "1", unset}, true, false},
      {"NO_COLOR empty on a terminal", {unset, "", unset}, true, false},
      {"CLICOLOR=0 on a terminal", {unset, unset, "0"}, true, false},
      {"CLICOLOR=1 on a pipe", {unset, unset, "1"}, false, false},
      {"CLICOLOR_FORCE=1 on a pipe with NO_COLOR", {"1", "1", "0"}, false, true},
      {"CLICOLOR_FORCE empty forces too", {"", unset, unset}, false, true},
      {"CLICOLOR_FORCE=0 does not force", {"0", unset, unset}, false, false},
      {"CLICOLOR_FORCE=0 leaves a terminal coloured", {"0", unset, unset}, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(style::colour_rule(c.settings, c.terminal), c.colour) << c.name;
  }
}

}  // namespace
}  // namespace korvel
