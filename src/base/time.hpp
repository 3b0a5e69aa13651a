#pragma once
// Time points, injectable clocks (wall and monotonic) and RFC 3339 text.
//
// Stored times are RFC 3339 in UTC: the date, "T", the time to the second, a fraction only when
// it is not zero (3, 6 or 9 digits, the shortest that holds it exactly), then "Z" (manifest) or
// "+00:00" (database columns). The reader accepts any offset and converts to UTC.

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace korvel {

using SystemTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// Source of the current time; behaviour that depends on time windows takes one of these.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual SystemTime now() const = 0;
};

class SystemClock final : public Clock {
 public:
  SystemTime now() const override;
};

// The process-wide real clock.
const Clock& system_clock();
SystemTime now_utc();

using MonotonicTime = std::chrono::steady_clock::time_point;

// Source of monotonic time, for measuring durations and waiting out windows (debounce, time-outs):
// it never goes back when the wall clock is set. Its instants mean nothing across processes.
class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual MonotonicTime now() const = 0;
};

class SteadyClock final : public MonotonicClock {
 public:
  MonotonicTime now() const override;
};

// The process-wide real monotonic clock; any thread.
const MonotonicClock& steady_clock();

namespace rfc3339 {

enum class Offset { Z, PlusZero };

std::string format(SystemTime time, Offset offset);
// Throws ContextError with a short reason ("input contains invalid characters",
// "premature end of input", "trailing input", "input is out of range").
SystemTime parse(std::string_view text);

}  // namespace rfc3339

// strftime-style formatting of a UTC time ("%Y-%m-%d %H:%M UTC", "%Y%m%d_%H%M%S").
std::string format_utc(SystemTime time, const char* pattern);

}  // namespace korvel
