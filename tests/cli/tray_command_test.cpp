#include "cli/commands/tray.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "base/settings.hpp"
#include "base/text.hpp"
#include "cli/command.hpp"
#include "support/fake_toast.hpp"
#include "support/fake_tray.hpp"
#include "support/run_arm.hpp"
#include "support/busy_port.hpp"
#include "support/scratch.hpp"
#include "watch/watch_loop.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::BusyPort;
using testing::FakeTray;
using testing::RecordingToastBackend;
using testing::ScratchDir;

class TrayCommandTest : public ::testing::Test {
 protected:
  TrayCommandTest() {
    fs::create_directories(cwd());
    fs::create_directories(scratch_ / "home");
  }

  fs::path cwd() const { return scratch_ / "work dir"; }
  fs::path entry() const { return scratch_ / "config" / "autostart" / "AI-KORVEL.desktop"; }

  testing::RunResult run(std::vector<std::string> args, bool color = false) {
    args.insert(args.begin(), {"tray", "--port", port_.text()});
    return testing::run_arm(args, {.cwd = cwd(),
                                   .home = scratch_ / "home",
                                   .config = scratch_ / "config",
                                   .settings = settings_,
                                   .services = services_,
                                   .color = color});
  }

  std::string active_line() const {
    return "[korvel] ✅ Vudi Zorovado tray active. Portal at http://localhost:" + port_.text() +
           "\n";
  }

  ScratchDir scratch_;
  runtime::Runtime runtime_{1};  // the portal serves on the process's runtime
  BusyPort port_;
  FakeTray fake_;
  RecordingToastBackend toasts_;
  Settings settings_{};
  cli::Services services_{.make_tray_backend = [this] { return fake_.make(); },
                          .toasts = &toasts_,
                          .sleep = [](std::chrono::milliseconds) {},
                          .open_url = [](const std::string&) {}};
};

constexpr std::string_view kPortalError =
    "[korvel] Portal server error: Address already in use (os error 98)\n";

TEST_F(TrayCommandTest, WithoutAutostartItAnnouncesAndFailsWithThePortalAfterShuttingTheTrayDown) {
  const testing::RunResult result = run({"--no-autostart"});
  // The portal could not start: no dashboard runs, which the exit status says.
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, active_line() + std::string(kPortalError));
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_FALSE(fs::exists(scratch_ / "config"));

  // No watcher runs for the folder: neither the notification nor the status claims one.
  const std::vector<toast::ToastRequest> shown = toasts_.requests();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].summary, "AI-KORVEL™ Vudi Zorovado Active");
  EXPECT_EQ(shown[0].body,
            "Not watching: run korvel watch in a project\nControl Portal: "
            "http://localhost:" +
                port_.text() + "/\nYou will be notified instantly if your AI agent loops.");
  // The tray was told, then shut down, and released before the command returned.
  EXPECT_EQ(fake_.item("✅  AI-KORVEL Watch Active").text,
            "Not watching: run korvel watch in a project");
  EXPECT_TRUE(fake_.released());
}

TEST_F(TrayCommandTest, TheFolderIsNamedOnlyWhileAWatcherHoldsItsLock) {
  fs::create_directories(cwd() / ".korvel");
  const std::string folder = text::path_text(cwd());
  {
    watch_loop::WatcherLock lock(cwd() / ".korvel");
    const testing::RunResult result = run({"--no-autostart"});
    EXPECT_EQ(result.exit_code, 1);
    ASSERT_EQ(toasts_.requests().size(), 1u);
    EXPECT_TRUE(
        toasts_.requests()[0].body.starts_with("Watching: " + folder + "\nControl Portal: "))
        << toasts_.requests()[0].body;
    EXPECT_EQ(fake_.item("✅  AI-KORVEL Watch Active").text, "✅  Watching: " + folder);
  }
  // The watcher has ended; its lock file stays behind and means nothing.
  ASSERT_TRUE(fs::exists(cwd() / ".korvel" / "watcher.lock"));
  run({"--no-autostart"});
  ASSERT_EQ(toasts_.requests().size(), 2u);
  EXPECT_TRUE(toasts_.requests()[1].body.starts_with("Not watching: "));
}

TEST_F(TrayCommandTest, AutostartIsRegisteredOnceAndAFailureOnlyWarns) {
  const testing::RunResult first = run({});
  EXPECT_EQ(first.exit_code, 1);
  EXPECT_EQ(first.err, "[korvel] ✅  Registered in OS startup (auto-start enabled).\n" +
                           active_line() + std::string(kPortalError));
  EXPECT_NE(testing::read_file(entry()).find(" tray --port 9090\n"), std::string::npos);

  const testing::RunResult second = run({});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.err, "[korvel] ℹ️   Already registered in OS startup.\n" + active_line() +
                            std::string(kPortalError));

  // The autostart folder is a file: registration fails, the command goes on.
  fs::remove_all(scratch_ / "config");
  testing::write_file(scratch_ / "config" / "autostart", "not a folder");
  const testing::RunResult failed = run({}, true);
  EXPECT_EQ(failed.exit_code, 1);
  const std::string warning = "[korvel] ⚠️   Auto-start registration failed: ";
  ASSERT_TRUE(failed.err.starts_with(warning)) << failed.err;
  const std::size_t next = failed.err.find('\n');
  EXPECT_GT(next, warning.size());
  EXPECT_EQ(failed.err.substr(next + 1),
            "[korvel] \x1b[92m✅\x1b[0m Vudi Zorovado tray active. Portal at http://localhost:" +
                port_.text() + "\n" + std::string(kPortalError));
  EXPECT_EQ(toasts_.requests().size(), 3u);
}

TEST_F(TrayCommandTest, PortalPageSettingIsTheNotifiedAndOpenedAddress) {
  settings_.portal_page_url = "https://korvel.example/portal";
  std::vector<std::string> opened;
  services_.open_url = [&opened](const std::string& url) { opened.push_back(url); };
  fake_.click("🌐  Open Control Portal");
  const testing::RunResult result = run({"--no-autostart"});
  EXPECT_EQ(result.exit_code, 1);
  ASSERT_EQ(toasts_.requests().size(), 1u);
  EXPECT_NE(toasts_.requests()[0].body.find("\nControl Portal: https://korvel.example/portal\n"),
            std::string::npos);
  // The click is taken on the tray's first pass, before the command's shutdown ends it.
  EXPECT_EQ(opened, std::vector<std::string>{"https://korvel.example/portal"});
}

}  // namespace
}  // namespace korvel
