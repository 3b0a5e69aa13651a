#pragma once
// Time points, injectable clocks (wall and monotonic) and RFC 3339 text.
//
// Stored times are RFC 3339 in UTC: the date, "T", the time to the second, a fraction only when
// it is not zero (3, 6 or 9 digits, the shortest that holds it exactly), then "Z" (manifest) or
// "+00:00" (database columns). The reader accepts any offset and converts to UTC.
//
// `SystemTime` counts nanoseconds in 128 bits: it holds every instant of the years 0000-9999
// (and far beyond), and the difference of two such instants (`TimeSpan`) is exact. A signed
// 64-bit count of nanoseconds would cover only about 1677-2262 and wrap on `now - then` of two
// valid times. `TimeSpan` never narrows implicitly: a `std::chrono::nanoseconds` (or any 64-bit
// duration) is made from it only with `duration_cast` or `whole_seconds`, where saturation is
// spelled out.

#include <chrono>
#include <compare>
#include <concepts>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <iosfwd>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace korvel {

// A signed 128-bit count for `std::chrono::duration`. It is made implicitly from any integer but
// turned back into one only explicitly, so a wide span cannot slip into a 64-bit duration.
class TimeCount {
 public:
  __extension__ typedef __int128 Wide;

  constexpr TimeCount() = default;
  template <std::integral I>
  constexpr TimeCount(I value) : value_(value) {}  // NOLINT(google-explicit-constructor)
  static constexpr TimeCount from_wide(Wide value) {
    TimeCount out;
    out.value_ = value;
    return out;
  }

  template <std::integral I>
  constexpr explicit operator I() const {
    return static_cast<I>(value_);
  }
  constexpr Wide wide() const { return value_; }

  constexpr TimeCount operator-() const { return from_wide(-value_); }
  constexpr TimeCount operator+() const { return *this; }
  constexpr TimeCount& operator+=(TimeCount other) {
    value_ += other.value_;
    return *this;
  }
  constexpr TimeCount& operator-=(TimeCount other) {
    value_ -= other.value_;
    return *this;
  }
  constexpr TimeCount& operator*=(TimeCount other) {
    value_ *= other.value_;
    return *this;
  }
  constexpr TimeCount& operator/=(TimeCount other) {
    value_ /= other.value_;
    return *this;
  }
  constexpr TimeCount& operator%=(TimeCount other) {
    value_ %= other.value_;
    return *this;
  }
  constexpr TimeCount& operator++() {
    ++value_;
    return *this;
  }
  constexpr TimeCount& operator--() {
    --value_;
    return *this;
  }

  friend constexpr TimeCount operator+(TimeCount a, TimeCount b) { return a += b; }
  friend constexpr TimeCount operator-(TimeCount a, TimeCount b) { return a -= b; }
  friend constexpr TimeCount operator*(TimeCount a, TimeCount b) { return a *= b; }
  friend constexpr TimeCount operator/(TimeCount a, TimeCount b) { return a /= b; }
  friend constexpr TimeCount operator%(TimeCount a, TimeCount b) { return a %= b; }
  friend constexpr bool operator==(TimeCount a, TimeCount b) { return a.value_ == b.value_; }
  friend constexpr std::strong_ordering operator<=>(TimeCount a, TimeCount b) {
    return a.value_ <=> b.value_;
  }
  // Decimal, for diagnostics (a printed `TimeSpan` reads "86400000000000ns").
  friend std::ostream& operator<<(std::ostream& out, TimeCount count);

 private:
  Wide value_ = 0;
};

}  // namespace korvel

// Ends far beyond any date and any sum of a date with a 64-bit duration, yet whose difference
// does not overflow (`SystemTime::max() - SystemTime::min()` is exact).
template <>
struct std::chrono::duration_values<korvel::TimeCount> {
  static constexpr korvel::TimeCount zero() noexcept { return korvel::TimeCount{0}; }
  static constexpr korvel::TimeCount max() noexcept {
    return korvel::TimeCount::from_wide(korvel::TimeCount::Wide{1} << 125);
  }
  static constexpr korvel::TimeCount min() noexcept { return -max(); }
};

namespace korvel {

// A span of time in nanoseconds, wide enough for any difference of two instants.
using TimeSpan = std::chrono::duration<TimeCount, std::nano>;
using SystemTime = std::chrono::time_point<std::chrono::system_clock, TimeSpan>;

// The instants RFC 3339 text can name: 0000-01-01T00:00:00Z to 9999-12-31T23:59:59.999999999Z.
// A time outside is still held and compared exactly; its text is that of the nearer end.
inline constexpr SystemTime kEarliestTime{
    TimeSpan{TimeCount{std::int64_t{-62'167'219'200}} * TimeCount{1'000'000'000}}};
inline constexpr SystemTime kLatestTime{
    TimeSpan{TimeCount{std::int64_t{253'402'300'800}} * TimeCount{1'000'000'000} - TimeCount{1}}};

// `time` moved into [kEarliestTime, kLatestTime].
SystemTime clamp_to_range(SystemTime time);

// The span in whole seconds, truncated toward zero; saturated at the ends of 64 bits (exact for
// any difference of two times of the range).
std::int64_t whole_seconds(TimeSpan span);

// "{}s ago", "{}m ago", "{}h ago" or "{}d ago" from the span's whole seconds (integer divisions;
// a negative span, a time ahead, reads "-5s ago"). Exact for any difference of two times of the
// range ("119418d ago" from 1700 to 2026).
std::string format_age(TimeSpan span);

// File times, converted without overflow however far they lie from now (a 64-bit nanosecond
// file clock cannot hold them all). `from_timespec` takes `stat`'s st_mtim and the like.
SystemTime from_timespec(const std::timespec& at);

// The last modification of `path` (links followed) read with stat, or none when its metadata
// cannot be read. Unlike std::filesystem::last_write_time it holds any time the file system can.
std::optional<SystemTime> file_modification_time(const std::filesystem::path& path);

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

// A time outside [kEarliestTime, kLatestTime] is written as the nearer end.
std::string format(SystemTime time, Offset offset);
// Any time of the years 0000-9999 with any offset. Throws ContextError with a short reason
// ("input contains invalid characters", "premature end of input", "trailing input", "input is
// out of range" for a date or time of day that does not exist).
SystemTime parse(std::string_view text);

}  // namespace rfc3339

// strftime-style formatting of a UTC time ("%Y-%m-%d %H:%M UTC", "%Y%m%d_%H%M%S"); a time outside
// the range is formatted as the nearer end.
std::string format_utc(SystemTime time, const char* pattern);

}  // namespace korvel
