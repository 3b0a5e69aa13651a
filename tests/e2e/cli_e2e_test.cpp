// Runs the built executable the way a user does and checks exit codes and both output streams.
#include <gtest/gtest.h>

#include "support/scratch.hpp"

namespace korvel {
namespace {

using testing::run_korvel;
using testing::ScratchDir;

class CliE2e : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) const {
    extra.emplace("HOME", home_.path().string());
    return extra;
  }
  testing::RunResult run(const std::vector<std::string>& args,
                         std::map<std::string, std::string> extra = {}) const {
    return run_korvel(args, work_.path(), env(std::move(extra)));
  }
  ScratchDir home_;
  ScratchDir work_;
};

TEST_F(CliE2e, VersionAndHelp) {
  const auto version = run({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "ai-korvel 1.0.0\n");
  EXPECT_EQ(version.err, "");

  const auto empty = run({});
  EXPECT_EQ(empty.exit_code, 2);
  EXPECT_EQ(empty.out, "");
  EXPECT_NE(empty.err.find("Usage: ai-korvel"), std::string::npos);
  EXPECT_NE(empty.err.find("power-up"), std::string::npos);

  const auto help = run({"help", "search"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("Full-text search across project memory"), std::string::npos);
}

TEST_F(CliE2e, ParseErrorsExitWithTwoBeforeAnythingRuns) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-v"}, {"frobnicate"}, {"start-server", "--port", "70000"},
        {"init", "--version"}, {"list", "--long", "--long"}}) {
    const auto result = run(args);
    EXPECT_EQ(result.exit_code, 2) << args.back();
    EXPECT_EQ(result.out, "") << args.back();
    EXPECT_NE(result.err.find("Usage:"), std::string::npos) << result.err;
  }
}

TEST_F(CliE2e, CommandNotBuiltYetFailsAfterTheBanner) {
  const auto plain = run({"list"}, {{"NO_COLOR", "1"}});
  EXPECT_EQ(plain.exit_code, 1);
  EXPECT_EQ(plain.err, "Error: `list` is not available yet\n");
  EXPECT_NE(plain.out.find("AI-KORVEL™ — Universal Persistent Memory Layer v18  for AI Coding Agents"),
            std::string::npos);
  EXPECT_EQ(plain.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(plain.out.rfind("\n██╗  ██╗", 0), 0u);

  const auto forced = run({"list"}, {{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "1"}});
  EXPECT_EQ(forced.exit_code, 1);
  EXPECT_NE(forced.out.find("\x1b[1;96m"), std::string::npos);
  EXPECT_NE(forced.out.find("\x1b[1;93mv18\x1b[0m"), std::string::npos);
  EXPECT_EQ(forced.err, "Error: `list` is not available yet\n");

  // Redirected output without forcing: no colour either.
  EXPECT_EQ(run({"list"}).out.find('\x1b'), std::string::npos);
}

TEST_F(CliE2e, ServerModesPrintNoBanner) {
  const auto result = run({"tray", "--no-autostart"});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "Error: `tray` is not available yet\n");
}

}  // namespace
}  // namespace korvel
