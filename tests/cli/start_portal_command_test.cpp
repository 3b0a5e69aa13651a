#include "cli/commands/start_portal.hpp"

#include <gtest/gtest.h>

#include <any>
#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

#include "base/console.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"
#include "support/busy_port.hpp"
#include "support/scratch.hpp"

namespace korvel {
namespace {

using testing::BusyPort;

// The server never needs the current folder (its pages are built in), so a folder that went
// away leaves the bind as the only thing that can fail.
TEST(StartPortalCommandTest, AnUnreadableCurrentFolderDoesNotStopTheServer) {
  testing::ScratchDir scratch;
  runtime::Runtime runtime{1};
  const BusyPort busy;
  const cli::Env env{
      .cwd = std::nullopt,
      .cwd_error = std::make_error_code(std::errc::no_such_file_or_directory),
      .folders = {.home = scratch / "home", .config = std::nullopt, .knowledge = std::nullopt},
      .clock = system_clock(),
      .steady_clock = steady_clock()};
  console::StringOutput out;
  const cli::CommandRow row = cli::commands::start_portal_row();
  try {
    row.run(std::any(cli::commands::StartPortal{.port = busy.port()}), out, env);
    ADD_FAILURE() << "the portal served on a busy port";
  } catch (const ContextError& error) {
    EXPECT_EQ(one_line(error), "Address already in use (os error 98)");
  }
  EXPECT_EQ(out.out_text(), "\n  ✦ Starting AI-KORVEL™ Portal API server...\n");
}

}  // namespace
}  // namespace korvel
