// `tray` run from the binary with a temporary home and configuration folder and no session bus.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "support/scratch.hpp"
#include "watch/autostart.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// A loopback port held busy while it lives.
class BusyPort {
 public:
  BusyPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    EXPECT_EQ(::bind(fd_, raw, length), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    EXPECT_EQ(::getsockname(fd_, raw, &length), 0);
    port_ = ntohs(address.sin_port);
  }
  ~BusyPort() { ::close(fd_); }
  BusyPort(const BusyPort&) = delete;
  BusyPort& operator=(const BusyPort&) = delete;
  std::string text() const { return std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

class TrayE2e : public ::testing::Test {
 protected:
  TrayE2e() { fs::create_directories(work_ / "proj"); }

  // No DBUS_SESSION_BUS_ADDRESS and no XDG_RUNTIME_DIR: notifications have no bus.
  testing::RunResult run(std::vector<std::string> args) const {
    args.insert(args.begin(), {"tray", "--port", port_.text()});
    return testing::run_korvel(args, work_ / "proj",
                               {{"HOME", (work_ / "home").string()},
                                {"XDG_CONFIG_HOME", (work_ / "config").string()},
                                {"NO_COLOR", "1"}});
  }

  // The command's own lines, without the log lines between them.
  static std::vector<std::string> korvel_lines(const std::string& err) {
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("[korvel")) lines.push_back(line);
    }
    return lines;
  }

  fs::path entry() const { return work_ / "config" / "autostart" / "AI-KORVEL.desktop"; }

  ScratchDir work_;
  BusyPort port_;
};

TEST_F(TrayE2e, RegistersStartsTheTrayAndEndsNormallyWhenThePortCannotBeBound) {
  const testing::RunResult result = run({});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "");
  const std::vector<std::string> lines = korvel_lines(result.err);
  ASSERT_EQ(lines.size(), 4u) << result.err;
  EXPECT_EQ(lines[0], "[korvel] ✅  Registered in OS startup (auto-start enabled).");
  EXPECT_EQ(lines[1],
            "[korvel-notify] Notification failed: No D-Bus session bus (DBUS_SESSION_BUS_ADDRESS "
            "is not set)");
  EXPECT_EQ(lines[2],
            "[korvel] ✅ Vudi Zorovado tray active. Portal at http://localhost:" + port_.text());
  EXPECT_TRUE(lines[3].starts_with("[korvel] Portal server error: ")) << lines[3];
  EXPECT_EQ(testing::read_file(entry()),
            autostart::desktop_entry_text(
                autostart::build_entry(fs::canonical(testing::korvel_binary()).string())));
  // The headless tray logged its menu and the folder it was told of before it was shut down.
  const std::string folder = text::path_text(fs::canonical(work_ / "proj"));
  for (const std::string& part :
       {std::string("Tray icon shown by window class tray_icon_app"),
        "text: ✅  Watching: " + folder, std::string("Tray icon removed")}) {
    EXPECT_NE(result.err.find(part), std::string::npos) << part << " in:\n" << result.err;
  }

  const testing::RunResult again = run({});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(korvel_lines(again.err).front(), "[korvel] ℹ️   Already registered in OS startup.");
}

TEST_F(TrayE2e, NoAutostartWritesNoEntry) {
  const testing::RunResult result = run({"--no-autostart"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const std::vector<std::string> lines = korvel_lines(result.err);
  ASSERT_EQ(lines.size(), 3u) << result.err;
  EXPECT_TRUE(lines[0].starts_with("[korvel-notify] Notification failed: "));
  EXPECT_TRUE(lines[2].starts_with("[korvel] Portal server error: "));
  EXPECT_FALSE(fs::exists(work_ / "config"));
}

}  // namespace
}  // namespace korvel
