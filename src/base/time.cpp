#include "base/time.hpp"

#include <cstdint>
#include <ctime>

namespace korvel {

SystemTime SystemClock::now() const {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

SystemTime now_utc() { return system_clock().now(); }

MonotonicTime SteadyClock::now() const { return std::chrono::steady_clock::now(); }

const MonotonicClock& steady_clock() {
  static const SteadyClock clock;
  return clock;
}

namespace {

using namespace std::chrono;

std::string two(int value) {
  std::string out = std::to_string(value);
  return out.size() < 2 ? "0" + out : out;
}

std::string digits(long long value, std::size_t width) {
  std::string out = std::to_string(value);
  if (out.size() < width) out.insert(0, width - out.size(), '0');
  return out;
}

}  // namespace

namespace rfc3339 {

std::string format(SystemTime time, Offset offset) {
  // Split the count itself: converting whole days or seconds back to nanoseconds overflows at
  // the ends of the SystemTime range.
  constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
  constexpr std::int64_t kSecondsPerDay = 86'400;
  const std::int64_t count = time.time_since_epoch().count();
  std::int64_t secs_total = count / kNanosPerSecond;
  long long nanos = count % kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --secs_total;
  }
  std::int64_t day_count = secs_total / kSecondsPerDay;
  std::int64_t second_of_day = secs_total % kSecondsPerDay;
  if (second_of_day < 0) {
    second_of_day += kSecondsPerDay;
    --day_count;
  }
  const year_month_day ymd{sys_days(days(day_count))};
  const hh_mm_ss<seconds> hms{seconds(second_of_day)};
  std::string out = digits(static_cast<int>(ymd.year()), 4) + "-" +
                    two(static_cast<int>(static_cast<unsigned>(ymd.month()))) + "-" +
                    two(static_cast<int>(static_cast<unsigned>(ymd.day()))) + "T" +
                    two(static_cast<int>(hms.hours().count())) + ":" +
                    two(static_cast<int>(hms.minutes().count())) + ":" +
                    two(static_cast<int>(hms.seconds().count()));
  if (nanos != 0) {
    if (nanos % 1000000 == 0) {
      out += "." + digits(nanos / 1000000, 3);
    } else if (nanos % 1000 == 0) {
      out += "." + digits(nanos / 1000, 6);
    } else {
      out += "." + digits(nanos, 9);
    }
  }
  out += offset == Offset::Z ? "Z" : "+00:00";
  return out;
}

namespace {

class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}
  bool done() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  void advance() { ++pos_; }

  int number(std::size_t count) {
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (done()) throw ContextError("premature end of input");
      const char c = text_[pos_];
      if (c < '0' || c > '9') throw ContextError("input contains invalid characters");
      value = value * 10 + (c - '0');
      ++pos_;
    }
    return value;
  }

  void expect(char wanted) {
    if (done()) throw ContextError("premature end of input");
    if (text_[pos_] != wanted) throw ContextError("input contains invalid characters");
    ++pos_;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

SystemTime parse(std::string_view text) {
  Cursor cursor(text);
  const int year = cursor.number(4);
  cursor.expect('-');
  const int month = cursor.number(2);
  cursor.expect('-');
  const int day_of_month = cursor.number(2);
  if (cursor.done()) throw ContextError("premature end of input");
  const char separator = cursor.peek();
  if (separator != 'T' && separator != 't' && separator != ' ') {
    throw ContextError("input contains invalid characters");
  }
  cursor.advance();
  const int hour = cursor.number(2);
  cursor.expect(':');
  const int minute = cursor.number(2);
  cursor.expect(':');
  int second = cursor.number(2);
  long long nanos = 0;
  if (!cursor.done() && cursor.peek() == '.') {
    cursor.advance();
    std::size_t count = 0;
    while (!cursor.done() && cursor.peek() >= '0' && cursor.peek() <= '9') {
      if (count < 9) nanos = nanos * 10 + (cursor.peek() - '0');
      ++count;
      cursor.advance();
    }
    if (count == 0) throw ContextError("input contains invalid characters");
    for (std::size_t i = count; i < 9; ++i) nanos *= 10;
  }
  if (cursor.done()) throw ContextError("premature end of input");
  long offset_minutes = 0;
  const char zone = cursor.peek();
  if (zone == 'Z' || zone == 'z') {
    cursor.advance();
  } else if (zone == '+' || zone == '-') {
    cursor.advance();
    const int offset_hours = cursor.number(2);
    cursor.expect(':');
    const int offset_mins = cursor.number(2);
    if (offset_hours > 23 || offset_mins > 59) throw ContextError("input is out of range");
    offset_minutes = (offset_hours * 60 + offset_mins) * (zone == '-' ? -1 : 1);
  } else {
    throw ContextError("input contains invalid characters");
  }
  if (!cursor.done()) throw ContextError("trailing input");

  if (second == 60) second = 59;  // a leap second folds onto the last second of its minute
  const year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                           std::chrono::day(static_cast<unsigned>(day_of_month))};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) {
    throw ContextError("input is out of range");
  }
  // Whole seconds first (any year 0000-9999 fits), then a checked step to nanoseconds: a date
  // outside the range of SystemTime (about 1677-09-21 to 2262-04-11) is refused, not wrapped.
  const std::int64_t secs_total =
      static_cast<std::int64_t>(sys_days(ymd).time_since_epoch().count()) * 86'400 +
      hour * 3600 + minute * 60 + second - offset_minutes * 60;
  std::int64_t count = 0;
  if (__builtin_mul_overflow(secs_total, std::int64_t{1'000'000'000}, &count) ||
      __builtin_add_overflow(count, static_cast<std::int64_t>(nanos), &count)) {
    // The product alone may overflow where the sum does not (the first instant of the range).
    std::int64_t below = 0;
    if (secs_total >= 0 ||
        __builtin_mul_overflow(secs_total + 1, std::int64_t{1'000'000'000}, &below) ||
        __builtin_add_overflow(below, static_cast<std::int64_t>(nanos) - 1'000'000'000, &count)) {
      throw ContextError("input is out of range");
    }
  }
  return SystemTime(nanoseconds(count));
}

}  // namespace rfc3339

std::string format_utc(SystemTime time, const char* pattern) {
  const std::time_t seconds_since_epoch =
      static_cast<std::time_t>(floor<seconds>(time).time_since_epoch().count());
  std::tm parts{};
  gmtime_r(&seconds_since_epoch, &parts);
  char buffer[256];
  const std::size_t length = std::strftime(buffer, sizeof buffer, pattern, &parts);
  return std::string(buffer, length);
}

}  // namespace korvel
