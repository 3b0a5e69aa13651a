#include "support/log_capture.hpp"

#include <algorithm>

#include "base/log.hpp"

namespace korvel::testing {

LogCapture::LogCapture() {
  log::install_for_test(0, [this](const std::string& line) {
    std::lock_guard guard(lock_);
    lines_.push_back(line);
    added_.notify_all();
  });
}

LogCapture::~LogCapture() { log::install_for_test(0, {}); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard guard(lock_);
  return lines_;
}

std::string LogCapture::all() const {
  std::lock_guard guard(lock_);
  std::string text;
  for (const auto& line : lines_) text += line + "\n";
  return text;
}

bool LogCapture::logs(const std::string& text, std::chrono::milliseconds patience) {
  std::unique_lock guard(lock_);
  return added_.wait_for(guard, patience, [&] {
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& line) { return line.ends_with(text); });
  });
}

bool LogCapture::logs_holding(const std::string& text, std::chrono::milliseconds patience) {
  std::unique_lock guard(lock_);
  return added_.wait_for(guard, patience, [&] {
    return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    });
  });
}

bool LogCapture::logs_now(const std::string& text) const {
  std::lock_guard guard(lock_);
  return std::any_of(lines_.begin(), lines_.end(),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

}  // namespace korvel::testing
