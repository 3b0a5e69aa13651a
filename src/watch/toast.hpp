#pragma once
// Desktop notifications: fire-and-forget, never fatal to the caller.
//
// `show_toast` returns once the desktop's notification service has accepted or refused the
// notification. A refusal, a missing service, a missing session bus or a missing libnotify
// (loaded on the first notification, not at start) only writes
// "[korvel-notify] Notification failed: {}" to standard error; nothing is thrown or returned.
// Any thread may call it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/settings.hpp"

namespace korvel::toast {

// Everything one notification carries to the desktop.
struct ToastRequest {
  std::string summary;
  std::string body;
  std::string app_name = "AI-KORVEL";
  std::string icon = "dialog-warning";  // a named icon of the icon theme, not a file
};

// Where notifications go: the desktop's service in production, a recorder in tests.
class ToastBackend {
 public:
  virtual ~ToastBackend() = default;
  // Shows the notification or throws ContextError with the service's error text.
  virtual void show(const ToastRequest& request) = 0;
};

// Where the session bus is announced: DBUS_SESSION_BUS_ADDRESS, then $XDG_RUNTIME_DIR/bus.
struct SessionBus {
  std::optional<std::string> address{};      // DBUS_SESSION_BUS_ADDRESS
  std::optional<std::string> runtime_dir{};  // XDG_RUNTIME_DIR

  static SessionBus from(const Settings& settings) {
    return {.address = settings.dbus_session_bus_address, .runtime_dir = settings.xdg_runtime_dir};
  }
};

// A libnotify backend (safe to share between threads; all of them share libnotify's one
// connection). Without a session bus in `bus` it fails at once instead of letting the D-Bus
// library try to launch one.
std::unique_ptr<ToastBackend> desktop_backend(SessionBus bus);

// Through a desktop backend of `bus`.
void show_toast(const SessionBus& bus, std::string_view summary, std::string_view body) noexcept;
void show_toast(ToastBackend& backend, std::string_view summary, std::string_view body) noexcept;

// The body as sent to a server listing `capabilities`: escaped (body_markup) only for a server
// that lists "body-markup"; any other server shows the body as it is, so it gets the text itself
// (valid UTF-8, ill-formed bytes as U+FFFD).
std::string body_for_server(std::string_view body, const std::vector<std::string>& capabilities);

// The body as sent to a notification server that reads markup: valid UTF-8 (ill-formed bytes
// become U+FFFD) with `<`, `>`, `&` and quotes escaped so that they show literally. Uses GLib's
// escaping, loaded with libnotify: throws ContextError "libnotify is unavailable: {}" without it.
std::string body_markup(std::string_view body);

namespace detail {

// Why the shared library `library` cannot serve the notifications as libnotify (it cannot be
// loaded, or a function they call is missing), or empty when it can. Notifications load
// "libnotify.so.4" once per process, on the first one shown.
std::string library_problem(const char* library);

}  // namespace detail

}  // namespace korvel::toast
