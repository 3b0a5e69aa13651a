// Runs the built executable the way a user does and checks exit codes and both output streams.
// The commands' texts are tested in-process (tests/cli); here each built command runs once on its
// main path and once failing.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/scratch.hpp"
#include "watch/autostart.hpp"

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
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-v"},
                                               {"frobnicate"},
                                               {"start-server", "--port", "70000"},
                                               {"init", "--version"},
                                               {"list", "--long", "--long"}}) {
    const auto result = run(args);
    EXPECT_EQ(result.exit_code, 2) << args.back();
    EXPECT_EQ(result.out, "") << args.back();
    EXPECT_NE(result.err.find("Usage:"), std::string::npos) << result.err;
  }
}

constexpr std::string_view kTitle =
    "AI-KORVEL™ — Universal Persistent Memory Layer v18  for AI Coding Agents";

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

// The built commands' main paths, one after the other in one project, as a user runs them.
TEST_F(CliE2e, BuiltCommandsRunFromTheBinary) {
  const std::string name = work_.path().filename().string();
  const fs::path entry = home_ / ".config/autostart/AI-KORVEL.desktop";

  const auto init = run({"init"}, {{"NO_COLOR", "1"}});
  ASSERT_EQ(init.exit_code, 0) << init.err;
  EXPECT_EQ(init.err, "");
  EXPECT_EQ(init.out.rfind("\n██╗  ██╗", 0), 0u);
  EXPECT_NE(init.out.find("\n✅ Project '" + name + "' is ready."), std::string::npos);
  EXPECT_NE(init.out.find("  ✅ AI-KORVEL Vudi Zorovado added to OS startup.\n"), std::string::npos);
  EXPECT_EQ(testing::read_file(entry), autostart::desktop_entry_text(autostart::build_entry(
                                           fs::canonical(testing::korvel_binary()).string())));

  // `context -e - > ctx.md` captures the document alone; the banner and the log lines (here the
  // debug line of a folder without git) go to standard error.
  const auto context = run({"-v", "context", "-e", "-"}, {{"NO_COLOR", "1"}});
  ASSERT_EQ(context.exit_code, 0) << context.err;
  EXPECT_TRUE(context.out.starts_with("<!-- KORVEL_CONTEXT_START -->\n")) << context.out;
  EXPECT_TRUE(context.out.ends_with("\n<!-- KORVEL_CONTEXT_END -->\n")) << context.out;
  EXPECT_EQ(context.err.rfind("\n██╗  ██╗", 0), 0u) << context.err;
  EXPECT_NE(context.err.find(" DEBUG ai_korvel::"), std::string::npos) << context.err;

  const auto restore = run({"restore"}, {{"NO_COLOR", "1"}});
  ASSERT_EQ(restore.exit_code, 0) << restore.err;
  EXPECT_NE(restore.out.find("◈ Context Restored: " + name + "\n"), std::string::npos);

  const auto power_up = run({"power-up", ".", "--alias", "again"}, {{"NO_COLOR", "1"}});
  ASSERT_EQ(power_up.exit_code, 0) << power_up.err;
  EXPECT_NE(power_up.out.find("\n✅ 'again' is powered up and registered.\n"), std::string::npos);

  const auto autostart = run({"autostart", "--remove"}, {{"NO_COLOR", "1"}});
  EXPECT_EQ(autostart.exit_code, 0);
  EXPECT_TRUE(autostart.out.ends_with("  ✅ AI-KORVEL removed from OS startup.\n"));
  EXPECT_FALSE(fs::exists(entry));
}

TEST_F(CliE2e, BuiltCommandsFailFromTheBinary) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int exit_code;
    std::string err_start;
    std::string out_end;
  };
  testing::write_file(home_ / "file", "");
  const std::vector<Case> cases = {
      {{"power-up", "nowhere"}, {}, 1, "Error: Cannot resolve path: ", ""},
      {{"restore"}, {}, 1, "Error: No Korvel project detected", ""},
      {{"start-server", "--port", "0"}, {}, 1, "Error: No Korvel project detected", ""},
      {{"autostart"},
       {{"XDG_CONFIG_HOME", (home_ / "file").string()}},
       0,
       "",
       "  ✗ Failed to register auto-start: Failed to create directory: " +
           (home_ / "file/autostart").string() + ": Not a directory (os error 20)\n"},
      // Last: it leaves the project's local files behind.
      {{"init"},
       {{"HOME", (home_ / "file").string()}},
       1,
       "Error: Failed to create directory: ",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    std::map<std::string, std::string> env = c.env;
    env.emplace("NO_COLOR", "1");
    env.emplace("HOME", home_.path().string());
    const auto result = run_korvel(c.args, work_.path(), env);
    EXPECT_EQ(result.exit_code, c.exit_code);
    if (c.err_start.empty()) {
      EXPECT_EQ(result.err, "");
    } else {
      EXPECT_TRUE(result.err.starts_with(c.err_start)) << result.err;
    }
    EXPECT_TRUE(result.out.ends_with(c.out_end)) << result.out;
  }
}

}  // namespace
}  // namespace korvel
