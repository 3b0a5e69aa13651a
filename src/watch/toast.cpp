#include "watch/toast.hpp"

#include <libnotify/notify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/console.hpp"
#include "base/dynamic_library.hpp"
#include "base/error.hpp"
#include "base/text.hpp"

namespace korvel::toast {

namespace {

constexpr const char* kAppName = "AI-KORVEL";

// GLib looks for the session bus in DBUS_SESSION_BUS_ADDRESS, then at $XDG_RUNTIME_DIR/bus, and
// last launches one through X11 autolaunch, which can start a daemon or block. A notification
// is only attempted when one of the first two names a bus, and never over "autolaunch:".
std::optional<std::string> missing_session_bus(const SessionBus& bus) {
  if (const auto& address = bus.address; address && !address->empty()) {
    if (address->find("autolaunch:") != std::string::npos) {
      return "DBUS_SESSION_BUS_ADDRESS asks for an autolaunched D-Bus session bus";
    }
    return std::nullopt;
  }
  if (const auto& runtime = bus.runtime_dir;
      runtime && !runtime->empty() && runtime->front() == '/') {
    const std::string socket = *runtime + "/bus";
    struct stat info {};
    if (::stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) &&
        info.st_uid == ::geteuid()) {
      return std::nullopt;
    }
  }
  return "No D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set)";
}

// libnotify and what it pulls in (GLib, GObject, GIO, D-Bus helpers, image loaders: about two
// dozen libraries) are loaded on the first notification, not at process start: most commands
// never show one. GLib and GObject are loaded as libnotify's own dependencies, and their
// functions are looked up through libnotify's handle, which searches them too.
//
// Every function the table holds, each by its C name.
// clang-format off
#define KORVEL_NOTIFY_FUNCTIONS(X)                                                            \
  X(notify_init) X(notify_get_server_caps) X(notify_notification_new)                          \
  X(notify_notification_set_app_name) X(notify_notification_show) X(g_object_unref) X(g_free)  \
  X(g_list_free_full) X(g_clear_error) X(g_log_set_handler) X(g_markup_escape_text)
// clang-format on

struct Api {
  static constexpr const char* kLabel = "libnotify";
  static constexpr const char* kLibraryName = "libnotify.so.4";
  KORVEL_LIBRARY_FUNCTIONS(KORVEL_NOTIFY_FUNCTIONS)
};

// The process-wide libnotify; throws "libnotify is unavailable: <reason>", the notification's
// error, when it cannot be loaded.
const Api& library() { return dynamic_library::shared<Api>(); }

// libnotify also warns on standard error about a failed bus connection; the failure is
// reported once, by the caller's line, instead.
void drop_log_message(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

struct GObjectUnref {
  const Api* api;
  void operator()(gpointer object) const { api->g_object_unref(object); }
};
struct GFree {
  const Api* api;
  void operator()(gpointer memory) const { api->g_free(memory); }
};

// The capabilities the notification server lists; none when it lists none or cannot say.
std::vector<std::string> server_capabilities(const Api& api) {
  std::vector<std::string> out;
  GList* caps = api.notify_get_server_caps();
  for (GList* item = caps; item != nullptr; item = item->next) {
    out.emplace_back(static_cast<const char*>(item->data));
  }
  api.g_list_free_full(caps, api.g_free);
  return out;
}

// libnotify keeps one lazily created bus proxy without locking: calls from every backend are
// serialised, and it is initialised once per process.
std::mutex g_libnotify_mutex;
bool g_libnotify_initialised = false;

class LibnotifyBackend final : public ToastBackend {
 public:
  explicit LibnotifyBackend(SessionBus bus) : bus_(std::move(bus)) {}

  void show(const ToastRequest& request) override {
    if (auto reason = missing_session_bus(bus_)) throw ContextError(std::move(*reason));
    const Api& api = library();
    std::lock_guard guard(g_libnotify_mutex);
    if (!g_libnotify_initialised) {
      api.g_log_set_handler("libnotify",
                            static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE |
                                                        G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG),
                            drop_log_message, nullptr);
      if (!api.notify_init(kAppName)) throw ContextError("libnotify could not be initialised");
      g_libnotify_initialised = true;
    }
    // D-Bus carries only valid UTF-8.
    const std::string summary = text::lossy(request.summary);
    const std::string body = body_for_server(request.body, server_capabilities(api));
    const std::string app_name = text::lossy(request.app_name);
    const std::string icon = text::lossy(request.icon);
    std::unique_ptr<NotifyNotification, GObjectUnref> notification(
        api.notify_notification_new(summary.c_str(), body.c_str(), icon.c_str()),
        GObjectUnref{&api});
    if (!notification) throw ContextError("libnotify could not create a notification");
    api.notify_notification_set_app_name(notification.get(), app_name.c_str());
    GError* error = nullptr;
    if (!api.notify_notification_show(notification.get(), &error)) {
      std::string message =
          error != nullptr ? error->message : "the notification service refused the notification";
      api.g_clear_error(&error);
      throw ContextError(std::move(message));
    }
  }

 private:
  SessionBus bus_;
};

void report_failure(std::string_view reason) noexcept {
  try {
    std::string line = "[korvel-notify] Notification failed: ";
    line.append(reason);
    line += "\n";
    console::err(line);
  } catch (...) {
    // Out of memory while reporting a courtesy failure: nothing better to do.
  }
}

}  // namespace

std::unique_ptr<ToastBackend> desktop_backend(SessionBus bus) {
  return std::make_unique<LibnotifyBackend>(std::move(bus));
}

void show_toast(const SessionBus& bus, std::string_view summary, std::string_view body) noexcept {
  LibnotifyBackend backend(bus);
  show_toast(backend, summary, body);
}

void show_toast(ToastBackend& backend, std::string_view summary, std::string_view body) noexcept {
  try {
    ToastRequest request;
    request.summary = std::string(summary);
    request.body = std::string(body);
    backend.show(request);
  } catch (const std::exception& error) {
    report_failure(error.what());
  } catch (...) {
    report_failure("unknown error");
  }
}

std::string body_for_server(std::string_view body, const std::vector<std::string>& capabilities) {
  const bool reads_markup =
      std::find(capabilities.begin(), capabilities.end(), "body-markup") != capabilities.end();
  return reads_markup ? body_markup(body) : text::lossy(body);
}

std::string detail::library_problem(const char* library) {
  return dynamic_library::load<Api>(library).failure;
}

std::string body_markup(std::string_view body) {
  const Api& api = library();
  const std::string valid = text::lossy(body);
  std::unique_ptr<gchar, GFree> escaped(
      api.g_markup_escape_text(valid.c_str(), static_cast<gssize>(valid.size())), GFree{&api});
  return escaped ? std::string(escaped.get()) : std::string();
}

}  // namespace korvel::toast
