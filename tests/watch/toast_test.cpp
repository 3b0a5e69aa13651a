#include "watch/toast.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "support/scratch.hpp"

namespace korvel {
namespace {

using testing::ScopedEnv;
using testing::ScratchDir;

// Points standard error at a file for its lifetime; `text()` ends the capture.
class StderrCapture {
 public:
  explicit StderrCapture(const std::filesystem::path& file) : file_(file) {
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  std::string text() {
    restore();
    return testing::read_file(file_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::filesystem::path file_;
  int saved_ = -1;
};

class RecordingBackend final : public toast::ToastBackend {
 public:
  void show(const toast::ToastRequest& request) override {
    requests.push_back(request);
    if (failure) throw ContextError(*failure);
  }
  std::vector<toast::ToastRequest> requests;
  std::optional<std::string> failure;
};

TEST(ToastTest, RequestCarriesTextsUnchangedWithFixedAppNameAndIcon) {
  ScratchDir scratch;
  RecordingBackend backend;
  StderrCapture capture(scratch / "stderr");
  toast::show_toast(backend, "⚡ AI-KORVEL Vudi Zorovado", "line one\nC:\\a&b <x>");
  toast::show_toast(backend, "", "");
  EXPECT_EQ(capture.text(), "");
  ASSERT_EQ(backend.requests.size(), 2u);
  EXPECT_EQ(backend.requests[0].summary, "⚡ AI-KORVEL Vudi Zorovado");
  EXPECT_EQ(backend.requests[0].body, "line one\nC:\\a&b <x>");
  EXPECT_EQ(backend.requests[0].app_name, "AI-KORVEL");
  EXPECT_EQ(backend.requests[0].icon, "dialog-warning");
  EXPECT_EQ(backend.requests[1].summary, "");
  EXPECT_EQ(backend.requests[1].body, "");
}

TEST(ToastTest, RefusalWritesOneLineAndReturns) {
  ScratchDir scratch;
  RecordingBackend backend;
  backend.failure = "service refused";
  StderrCapture capture(scratch / "stderr");
  toast::show_toast(backend, "summary", "body");
  EXPECT_EQ(capture.text(), "[korvel-notify] Notification failed: service refused\n");
}

TEST(ToastTest, DesktopBackendWithoutSessionBusOnlyWritesTheFailureLine) {
  ScratchDir scratch;
  ScopedEnv no_runtime("XDG_RUNTIME_DIR", std::nullopt);
  ScopedEnv no_display("DISPLAY", std::nullopt);
  ScopedEnv no_wayland("WAYLAND_DISPLAY", std::nullopt);
  struct Case {
    std::optional<std::string> address;
    std::string line;
  };
  const std::vector<Case> cases = {
      {std::nullopt,
       "[korvel-notify] Notification failed: No D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is "
       "not set)\n"},
      {"",
       "[korvel-notify] Notification failed: No D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is "
       "not set)\n"},
      {"autolaunch:",
       "[korvel-notify] Notification failed: DBUS_SESSION_BUS_ADDRESS asks for an autolaunched "
       "D-Bus session bus\n"},
  };
  for (const Case& c : cases) {
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", c.address);
    StderrCapture capture(scratch / "stderr");
    toast::show_toast("⚡ AI-KORVEL Vudi Zorovado", "AI agent appears stuck!");
    EXPECT_EQ(capture.text(), c.line) << c.address.value_or("(unset)");
  }
}

TEST(ToastTest, BodyMarkupShowsMarkupCharactersLiterally) {
  struct Case {
    std::string body;
    std::string markup;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"Pattern detected 7x in 60s:\n\"/work/a&b/<app>.py\"",
       "Pattern detected 7x in 60s:\n&quot;/work/a&amp;b/&lt;app&gt;.py&quot;"},
      {"it's <b>bold</b>", "it&apos;s &lt;b&gt;bold&lt;/b&gt;"},
      {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xef\xbf\xbd"},
  };
  for (const Case& c : cases) EXPECT_EQ(toast::body_markup(c.body), c.markup) << c.body;
}

// Only a server that lists "body-markup" reads markup; every other one, including a server that
// lists no capabilities at all, shows the body as sent and must get it unescaped.
TEST(ToastTest, BodyIsEscapedOnlyForServersThatReadMarkup) {
  const std::string body = "a & <b>";
  struct Case {
    std::vector<std::string> capabilities;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {{}, "a & <b>"},
      {{"actions", "body"}, "a & <b>"},
      {{"body", "body-markup"}, "a &amp; &lt;b&gt;"},
      {{"body-markup-x"}, "a & <b>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toast::body_for_server(body, c.capabilities), c.sent) << ::testing::PrintToString(c.capabilities);
  }
  EXPECT_EQ(toast::body_for_server("x \xff", {}), "x \xef\xbf\xbd");
}

}  // namespace
}  // namespace korvel
