// Runs the built executable the way a user does and checks exit codes and both output streams.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "cli/commands/pending.hpp"
#include "support/scratch.hpp"

namespace korvel {
namespace {

using testing::run_korvel;
using testing::ScratchDir;
namespace fs = std::filesystem;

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

// Arguments without which a sub-command does not parse (and the tray's opt-out of log-on start).
const std::map<std::string, std::vector<std::string>> kRequiredArgs = {
    {"switch", {"demo"}},
    {"link-deps", {"--parent", "a", "--child", "b"}},
    {"analyze", {"--parent", "a"}},
    {"log-error", {"--cmd", "c", "--err", "e"}},
    {"login", {"someone@example.com"}},
    {"tray", {"--no-autostart"}},
};
const std::set<std::string> kServerModes = {"start-mcp", "start-server", "start-portal", "tray"};

constexpr std::string_view kTitle =
    "AI-KORVEL™ — Universal Persistent Memory Layer v18  for AI Coding Agents";

TEST_F(CliE2e, ArmsNotBuiltYetFailWithExitOneAfterTheBannerOfTheirMode) {
  const std::vector<std::string> pending = cli::commands::pending_names();
  ASSERT_FALSE(pending.empty());
  for (const std::string& name : pending) {
    SCOPED_TRACE(name);
    std::vector<std::string> args = {name};
    if (const auto found = kRequiredArgs.find(name); found != kRequiredArgs.end()) {
      args.insert(args.end(), found->second.begin(), found->second.end());
    }
    const auto result = run(args, {{"NO_COLOR", "1"}});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "Error: `" + name + "` is not available yet\n");
    if (kServerModes.contains(name)) {
      EXPECT_EQ(result.out, "");
    } else {
      EXPECT_EQ(result.out.rfind("\n██╗  ██╗", 0), 0u) << result.out;
      EXPECT_NE(result.out.find(kTitle), std::string::npos);
    }
  }
}

// A failing command still shows the banner first; outside a project `context` always fails.
TEST_F(CliE2e, BannerPrecedesAFailureAndFollowsTheColourSettings) {
  const auto plain = run({"context"}, {{"NO_COLOR", "1"}});
  EXPECT_EQ(plain.exit_code, 1);
  EXPECT_TRUE(plain.err.starts_with("Error: ")) << plain.err;
  EXPECT_NE(plain.out.find(kTitle), std::string::npos);
  EXPECT_EQ(plain.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(plain.out.rfind("\n██╗  ██╗", 0), 0u);

  const auto forced = run({"context"}, {{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "1"}});
  EXPECT_EQ(forced.exit_code, 1);
  EXPECT_NE(forced.out.find("\x1b[1;96m"), std::string::npos);
  EXPECT_NE(forced.out.find("\x1b[1;93mv18\x1b[0m"), std::string::npos);

  // Redirected output without forcing: no colour either.
  EXPECT_EQ(run({"context"}).out.find('\x1b'), std::string::npos);
}

TEST_F(CliE2e, ServerModesPrintNoBanner) {
  // Outside a project the MCP server stops at once with its error on standard error.
  const auto result = run({"start-mcp"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(result.err.starts_with("Error: ")) << result.err;
}

}  // namespace
}  // namespace korvel
