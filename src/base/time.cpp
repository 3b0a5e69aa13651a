#include "base/time.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <ostream>

namespace korvel {

namespace {

using Wide = TimeCount::Wide;
constexpr Wide kNanosPerSecond = 1'000'000'000;

Wide count_of(SystemTime time) { return time.time_since_epoch().count().wide(); }
SystemTime time_of(Wide nanos) { return SystemTime(TimeSpan(TimeCount::from_wide(nanos))); }

}  // namespace

std::ostream& operator<<(std::ostream& out, TimeCount count) {
  Wide value = count.wide();
  const bool negative = value < 0;
  std::string digits;
  do {
    const int digit = static_cast<int>(value % 10);
    digits.insert(digits.begin(), static_cast<char>('0' + (negative ? -digit : digit)));
    value /= 10;
  } while (value != 0);
  return out << (negative ? "-" : "") << digits;
}

SystemTime clamp_to_range(SystemTime time) {
  if (time < kEarliestTime) return kEarliestTime;
  if (time > kLatestTime) return kLatestTime;
  return time;
}

std::int64_t whole_seconds(TimeSpan span) {
  const Wide seconds = span.count().wide() / kNanosPerSecond;  // truncates toward zero
  if (seconds > std::numeric_limits<std::int64_t>::max()) {
    return std::numeric_limits<std::int64_t>::max();
  }
  if (seconds < std::numeric_limits<std::int64_t>::min()) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(seconds);
}

std::string format_age(TimeSpan span) {
  const std::int64_t seconds = whole_seconds(span);
  if (seconds < 60) return std::to_string(seconds) + "s ago";
  if (seconds < 3600) return std::to_string(seconds / 60) + "m ago";
  if (seconds < 86400) return std::to_string(seconds / 3600) + "h ago";
  return std::to_string(seconds / 86400) + "d ago";
}

SystemTime from_timespec(const std::timespec& at) {
  return time_of(Wide{at.tv_sec} * kNanosPerSecond + Wide{at.tv_nsec});
}

std::optional<SystemTime> file_modification_time(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return from_timespec(info.st_mtim);
}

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
  // Split the wide count itself (floor division), within the range RFC 3339 text can name.
  constexpr Wide kSecondsPerDay = 86'400;
  const Wide count = count_of(clamp_to_range(time));
  Wide secs_total = count / kNanosPerSecond;
  Wide nano_part = count % kNanosPerSecond;
  if (nano_part < 0) {
    nano_part += kNanosPerSecond;
    --secs_total;
  }
  Wide day_part = secs_total / kSecondsPerDay;
  Wide second_part = secs_total % kSecondsPerDay;
  if (second_part < 0) {
    second_part += kSecondsPerDay;
    --day_part;
  }
  const auto day_count = static_cast<int>(day_part);
  const auto second_of_day = static_cast<std::int64_t>(second_part);
  const auto nanos = static_cast<long long>(nano_part);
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
  const year_month_day ymd{std::chrono::year(year),
                           std::chrono::month(static_cast<unsigned>(month)),
                           std::chrono::day(static_cast<unsigned>(day_of_month))};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) {
    throw ContextError("input is out of range");
  }
  // Whole seconds of any year 0000-9999 fit in 64 bits; the nanosecond count is wide.
  const std::int64_t secs_total =
      static_cast<std::int64_t>(sys_days(ymd).time_since_epoch().count()) * 86'400 + hour * 3600 +
      minute * 60 + second - offset_minutes * 60;
  return time_of(Wide{secs_total} * kNanosPerSecond + Wide{nanos});
}

}  // namespace rfc3339

std::string format_utc(SystemTime time, const char* pattern) {
  const std::time_t seconds_since_epoch =
      static_cast<std::time_t>(floor<seconds>(clamp_to_range(time)).time_since_epoch().count());
  std::tm parts{};
  gmtime_r(&seconds_since_epoch, &parts);
  // strftime writes the year 1 as "1": "%Y" becomes the four digits first.
  std::string four_digit_pattern;
  for (const char* p = pattern; *p != '\0'; ++p) {
    if (p[0] == '%' && p[1] == 'Y') {
      four_digit_pattern += digits(parts.tm_year + 1900LL, 4);
      ++p;
    } else if (p[0] == '%' && p[1] != '\0') {
      four_digit_pattern += p[0];
      four_digit_pattern += *++p;
    } else {
      four_digit_pattern += *p;
    }
  }
  char buffer[256];
  const std::size_t length =
      std::strftime(buffer, sizeof buffer, four_digit_pattern.c_str(), &parts);
  return std::string(buffer, length);
}

}  // namespace korvel
