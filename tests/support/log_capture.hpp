#pragma once
// Test support: the process's log lines while in scope (log::install_for_test), thread-safe.
// One at a time per process.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "support/wait.hpp"

namespace korvel::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines logged so far.
  std::vector<std::string> lines() const;
  // Them, each ended by "\n".
  std::string all() const;
  // Whether a line ending in `text` is logged within `patience`.
  bool logs(const std::string& text, std::chrono::milliseconds patience = kPatience);
  // Whether a line holding `text` is logged within `patience`.
  bool logs_holding(const std::string& text, std::chrono::milliseconds patience = kPatience);
  // Whether a line holding `text` has been logged so far.
  bool logs_now(const std::string& text) const;

 private:
  mutable std::mutex lock_;
  std::condition_variable added_;
  std::vector<std::string> lines_;
};

}  // namespace korvel::testing
