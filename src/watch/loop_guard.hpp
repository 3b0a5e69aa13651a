#pragma once
// The loop guard: notices an agent that keeps rewriting the same path.
//
// Every event the watch loop takes is recorded first, whatever its kind, except those inside a
// repository's `.git` folder (`counted`). The
// window holds (key, UTC time) pairs, oldest first; the key is the path's display text. When the
// count of one key in the window reaches the threshold, the loop raises the alert, pauses and
// drops the event. Nothing is stored anywhere. Used by the watch loop's task only (no lock).

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/console.hpp"
#include "base/time.hpp"
#include "watch/toast.hpp"

namespace korvel::loop_guard {

// How long the watch loop stops taking events after an alert.
inline constexpr std::chrono::seconds kAlertPause{5};

class LoopGuard {
 public:
  // An empty window of `window_sec` whole seconds; `clock` (UTC wall clock) must outlive the
  // guard.
  LoopGuard(std::uint64_t window_sec, std::uint32_t threshold, const Clock& clock = system_clock());

  // Evicts entries older than the window from the front (age in whole seconds, truncated toward
  // zero; an entry from the future stays), records the path at the clock's current time and
  // returns how many entries carry its key, this one included.
  std::uint32_t record_event(const std::filesystem::path& path);

  // True when `count` (from record_event) calls for the alert: count >= threshold.
  bool fires(std::uint32_t count) const { return count >= threshold_; }

  // The alert for `key` seen `count` times: writes the banner to `output`, logs two warnings
  // (ai_korvel::loop_guard, ai_korvel::watcher), shows the notification on `toasts` (a refusal
  // only writes its failure line) and empties the window. The caller then waits kAlertPause
  // without taking events (asynchronously, in the loop's task) and drops the event that fired.
  void raise_alert(std::string_view key, std::uint32_t count, const std::filesystem::path& path,
                   console::Output& output, toast::ToastBackend& toasts);

  std::size_t window_size() const { return recent_.size(); }
  std::uint64_t window_sec() const { return window_sec_; }
  std::uint32_t threshold() const { return threshold_; }

 private:
  std::deque<std::pair<std::string, SystemTime>> recent_;
  std::unordered_map<std::string, std::uint64_t> counts_;  // entries of `recent_` per key
  std::uint64_t window_sec_;
  std::uint32_t threshold_;
  const Clock& clock_;
};

// Whether the loop guard counts events of `path`: not those inside a `.git` folder, which git
// itself writes on every commit (its message file, HEAD's reflog) however fast commits come.
bool counted(const std::filesystem::path& path);

// The key of an event: the path's display text (ill-formed UTF-8 as U+FFFD).
std::string event_key(const std::filesystem::path& path);

// The seven banner texts of an alert, in the order they are written (each one write).
std::vector<std::string> alert_banner(std::string_view key, std::uint32_t count,
                                      std::uint64_t window_sec);

// The notification body of an alert (three lines).
std::string alert_toast_body(std::string_view key, std::uint32_t count, std::uint64_t window_sec);

inline constexpr std::string_view kAlertToastSummary = "⚡ AI-KORVEL Vudi Zorovado";

}  // namespace korvel::loop_guard
