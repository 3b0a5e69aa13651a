#include "watch/toast.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/fake_toast.hpp"
#include "support/scratch.hpp"
#include "support/stderr_capture.hpp"

namespace korvel {
namespace {

using testing::RecordingToastBackend;
using testing::ScopedEnv;
using testing::ScratchDir;
using testing::StderrCapture;

TEST(ToastTest, RequestCarriesTextsUnchangedWithFixedAppNameAndIcon) {
  ScratchDir scratch;
  RecordingToastBackend backend;
  StderrCapture capture(scratch / "stderr");
  toast::show_toast(backend, "⚡ AI-KORVEL Vudi Zorovado", "line one\nC:\\a&b <x>");
  toast::show_toast(backend, "", "");
  EXPECT_EQ(capture.text(), "");
  const std::vector<toast::ToastRequest> requests = backend.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].summary, "⚡ AI-KORVEL Vudi Zorovado");
  EXPECT_EQ(requests[0].body, "line one\nC:\\a&b <x>");
  EXPECT_EQ(requests[0].app_name, "AI-KORVEL");
  EXPECT_EQ(requests[0].icon, "dialog-warning");
  EXPECT_EQ(requests[1].summary, "");
  EXPECT_EQ(requests[1].body, "");
}

TEST(ToastTest, RefusalWritesOneLineAndReturns) {
  ScratchDir scratch;
  RecordingToastBackend backend;
  backend.fail_with("service refused");
  StderrCapture capture(scratch / "stderr");
  toast::show_toast(backend, "summary", "body");
  EXPECT_EQ(capture.text(), "[korvel-notify] Notification failed: service refused\n");
}

TEST(ToastTest, DesktopBackendWithoutSessionBusOnlyWritesTheFailureLine) {
  ScratchDir scratch;
  // Were GLib reached after all, it reads these itself to autolaunch a bus over X11.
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
    StderrCapture capture(scratch / "stderr");
    toast::show_toast(toast::SessionBus{.address = c.address}, "⚡ AI-KORVEL Vudi Zorovado",
                      "AI agent appears stuck!");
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
    EXPECT_EQ(toast::body_for_server(body, c.capabilities), c.sent)
        << ::testing::PrintToString(c.capabilities);
  }
  EXPECT_EQ(toast::body_for_server("x \xff", {}), "x \xef\xbf\xbd");
}

// The loader refuses a library it cannot open, or one without a function the notifications
// call, with the loader's reason, so a notification fails with it instead of crashing.
TEST(ToastTest, LibraryProblemNamesWhyALibraryCannotServe) {
  struct Case {
    const char* library;
    const char* reason;  // empty: usable
  };
  for (const Case& c :
       {Case{"libnotify.so.4", ""}, Case{"libkorvel-missing.so.9", "libkorvel-missing.so.9"},
        Case{"libc.so.6", "notify_init"}}) {
    const std::string problem = toast::detail::library_problem(c.library);
    if (*c.reason == '\0') {
      EXPECT_EQ(problem, "") << c.library;
    } else {
      EXPECT_NE(problem.find(c.reason), std::string::npos) << c.library << ": " << problem;
    }
  }
}

}  // namespace
}  // namespace korvel
