#pragma once
// `tray` runs the system as a background companion: it registers start at log-on (unless told
// not to), starts the tray thread, announces itself with a notification and serves the portal in
// the foreground until the server stops; then it shuts the tray down and ends normally. Every
// line goes to standard error.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "cli/command.hpp"
#include "watch/toast.hpp"
#include "watch/tray.hpp"

namespace korvel::cli::commands {

struct Tray {
  std::uint16_t port = 9090;
  bool no_autostart = false;
};

CommandRow tray_row();

// What the arm gives the tray in place of the real backend, notifications, sleep and browser,
// for tests. An empty or null member means the real one.
struct TraySeams {
  std::function<std::unique_ptr<tray::TrayBackend>()> make_backend;
  toast::ToastBackend* toasts = nullptr;  // the start notification and the loop alerts
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<void(const std::string&)> open_url;
};

// Replaces the seams for the scope, restoring the previous ones after it. One at a time.
class ScopedTraySeams {
 public:
  explicit ScopedTraySeams(TraySeams seams);
  ~ScopedTraySeams();
  ScopedTraySeams(const ScopedTraySeams&) = delete;
  ScopedTraySeams& operator=(const ScopedTraySeams&) = delete;

 private:
  TraySeams previous_;
};

}  // namespace korvel::cli::commands
