#include "watch/loop_guard.hpp"

#include <algorithm>
#include <string>
#include <limits>

#include "base/log.hpp"
#include "base/style.hpp"
#include "base/text.hpp"

namespace korvel::loop_guard {

namespace {

std::string bar() {
  std::string out;
  for (int i = 0; i < 60; ++i) out += "═";
  return out;
}

}  // namespace

std::string event_key(const std::filesystem::path& path) { return text::path_text(path); }

bool counted(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  return std::none_of(parent.begin(), parent.end(),
                      [](const std::filesystem::path& part) { return part == ".git"; });
}

LoopGuard::LoopGuard(std::uint64_t window_sec, std::uint32_t threshold, const Clock& clock)
    : window_sec_(window_sec), threshold_(threshold), clock_(clock) {}

std::uint32_t LoopGuard::record_event(const std::filesystem::path& path) {
  std::string key = event_key(path);
  const SystemTime now = clock_.now();
  while (!recent_.empty()) {
    // Whole seconds, truncated toward zero; a negative age (the clock went back) keeps the entry.
    const std::int64_t age = whole_seconds(now - recent_.front().second);
    if (age <= 0 || static_cast<std::uint64_t>(age) <= window_sec_) break;
    const auto counted = counts_.find(recent_.front().first);
    if (counted != counts_.end() && --counted->second == 0) counts_.erase(counted);
    recent_.pop_front();
  }
  // The window's count per key is kept beside it, so a burst of many paths costs a look-up per
  // event rather than a pass over the whole window.
  const std::uint64_t count = ++counts_[key];
  recent_.emplace_back(std::move(key), now);
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(count, std::numeric_limits<std::uint32_t>::max()));
}

std::vector<std::string> alert_banner(std::string_view key, std::uint32_t count,
                                      std::uint64_t window_sec) {
  const std::string red_bar = style::colored(bar(), style::Color::BrightRed);
  return {
      "\n  " + red_bar + "\n",
      "  " + style::bold_colored("⚡⚡⚡", style::Color::BrightRed) + " VUDI ZOROVADO ALERT\n",
      "  " + red_bar + "\n",
      "  Pattern detected " + style::bold_colored(std::to_string(count), style::Color::BrightRed) +
          " times in " + std::to_string(window_sec) + "s window:\n",
      "  Key: " + style::colored(key, style::Color::Yellow) + "\n",
      "  Action: " + style::bold_colored("HALTING WATCHER", style::Color::Red) +
          " — Pausing for 5 seconds …\n",
      "  " + red_bar + "\n\n",
  };
}

std::string alert_toast_body(std::string_view key, std::uint32_t count, std::uint64_t window_sec) {
  return "AI agent appears stuck!\nPattern \"" + std::string(key) + "\" detected " +
         std::to_string(count) + "× in " + std::to_string(window_sec) +
         "s.\nReview your agent or press Ctrl+C to stop.";
}

void LoopGuard::raise_alert(std::string_view key, std::uint32_t count,
                            const std::filesystem::path& path, console::Output& output,
                            toast::ToastBackend& toasts) {
  for (const std::string& line : alert_banner(key, count, window_sec_)) output.out(line);
  log::warn("loop_guard", "Vudi zorovado fired: key='" + std::string(key) +
                              "' count=" + std::to_string(count) +
                              " (threshold=" + std::to_string(threshold_) + ")");
  toast::show_toast(toasts, kAlertToastSummary, alert_toast_body(key, count, window_sec_));
  log::warn("watcher", style::colored("⚡", style::Color::Yellow) + " Loop detected on path: " +
                           text::path_text(path) + ". Pausing watcher for 5s.");
  recent_.clear();
  counts_.clear();
}

}  // namespace korvel::loop_guard
