#pragma once
// Clocks that answer what the test sets: a fixed wall-clock instant for behaviour bound to time
// windows, and a monotonic clock that moves only when told, for durations and debounce.

#include "base/time.hpp"

namespace korvel::testing {

class FixedClock final : public Clock {
 public:
  explicit FixedClock(SystemTime at) : at_(at) {}
  SystemTime now() const override { return at_; }
  void set(SystemTime at) { at_ = at; }

 private:
  SystemTime at_;
};

// Starts at an arbitrary instant (not the epoch, so code that subtracts a window from `now()`
// stays in range). Not thread-safe: set or advance it only while nothing reads it.
class FakeMonotonicClock final : public MonotonicClock {
 public:
  FakeMonotonicClock() = default;
  explicit FakeMonotonicClock(MonotonicTime at) : at_(at) {}
  MonotonicTime now() const override { return at_; }
  void set(MonotonicTime at) { at_ = at; }
  void advance(std::chrono::nanoseconds by) { at_ += by; }

 private:
  MonotonicTime at_{std::chrono::hours(24 * 365)};
};

}  // namespace korvel::testing
