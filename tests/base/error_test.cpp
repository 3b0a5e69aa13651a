#include "base/error.hpp"

#include <gtest/gtest.h>

namespace korvel {
namespace {

ContextError chain(std::vector<std::string> inner_to_outer) {
  ContextError error(inner_to_outer.front());
  for (std::size_t i = 1; i < inner_to_outer.size(); ++i) error.context(inner_to_outer[i]);
  return error;
}

TEST(ContextErrorReport, LayoutByNumberOfCauses) {
  struct Case {
    std::vector<std::string> inner_to_outer;
    std::string report;
  };
  std::vector<std::string> eleven;
  for (int i = 11; i >= 0; --i) eleven.push_back("m" + std::to_string(i));
  std::string eleven_report = "Error: m0\n\nCaused by:\n";
  for (int i = 1; i <= 11; ++i) {
    std::string number = std::to_string(i - 1);
    eleven_report +=
        std::string(5 - number.size(), ' ') + number + ": m" + std::to_string(i) + "\n";
  }
  const Case cases[] = {
      {{"No .korvel/ folder found upward from /tmp"},
       "Error: No .korvel/ folder found upward from /tmp\n"},
      {{"disk full", "Failed to open global database"},
       "Error: Failed to open global database\n\nCaused by:\n    disk full\n"},
      {{"C2", "C1", "C0", "M"}, "Error: M\n\nCaused by:\n    0: C0\n    1: C1\n    2: C2\n"},
      {eleven, eleven_report},
      {{"line one\nline two", "outer"}, "Error: outer\n\nCaused by:\n    line one\n    line two\n"},
      {{"line one\nline two", "middle", "outer"},
       "Error: outer\n\nCaused by:\n    0: middle\n    1: line one\n       line two\n"},
      {{"No Korvel project detected.\nRun `ai-korvel init` first."},
       "Error: No Korvel project detected.\nRun `ai-korvel init` first.\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chain(c.inner_to_outer).report(), c.report);
  }
  EXPECT_TRUE(eleven_report.find("   10: m11\n") != std::string::npos);
}

TEST(ContextError, WrapsOsErrorsAndOtherExceptions) {
  const ContextError io = ContextError::from_errno(ENOENT);
  EXPECT_EQ(io.message(), "No such file or directory (os error 2)");

  try {
    with_context("Failed to read manifest at: /x", [] { throw ContextError::from_errno(EACCES); });
    FAIL();
  } catch (const ContextError& error) {
    EXPECT_EQ(error.message(), "Failed to read manifest at: /x");
    ASSERT_EQ(error.causes().size(), 1u);
    EXPECT_EQ(error.causes()[0], "Permission denied (os error 13)");
  }
  try {
    with_context("outer", [] { throw std::runtime_error("boom"); });
    FAIL();
  } catch (const ContextError& error) {
    EXPECT_EQ(error.chain(), (std::vector<std::string>{"outer", "boom"}));
  }
}

}  // namespace
}  // namespace korvel
