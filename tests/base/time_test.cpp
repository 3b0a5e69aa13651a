#include "base/time.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>

namespace korvel {
namespace {

using namespace std::chrono;

SystemTime at(int y, unsigned m, unsigned d, int hh, int mm, int ss, long long ns = 0) {
  return sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) + seconds(ss) +
         nanoseconds(ns);
}

TEST(Rfc3339, WritesTheShortestExactFraction) {
  const std::pair<SystemTime, std::string> cases[] = {
      {at(2026, 1, 1, 8, 0, 0), "2026-01-01T08:00:00Z"},
      {at(2026, 1, 1, 8, 0, 0, 100'000'000), "2026-01-01T08:00:00.100Z"},
      {at(2026, 1, 1, 8, 0, 0, 123'456'000), "2026-01-01T08:00:00.123456Z"},
      {at(2026, 1, 1, 8, 0, 0, 1), "2026-01-01T08:00:00.000000001Z"},
      {at(1999, 12, 31, 23, 59, 59, 999'999'999), "1999-12-31T23:59:59.999999999Z"},
  };
  for (const auto& [time, text] : cases) {
    EXPECT_EQ(rfc3339::format(time, rfc3339::Offset::Z), text);
    EXPECT_EQ(rfc3339::parse(text), time) << text;
  }
  EXPECT_EQ(rfc3339::format(at(2026, 3, 4, 5, 6, 7, 5'000'000), rfc3339::Offset::PlusZero),
            "2026-03-04T05:06:07.005+00:00");
}

TEST(Rfc3339, ReadsAnyOffsetAsUtc) {
  EXPECT_EQ(rfc3339::parse("2026-01-01T10:00:00+02:00"), at(2026, 1, 1, 8, 0, 0));
  EXPECT_EQ(rfc3339::parse("2026-01-01T00:30:00-01:15"), at(2026, 1, 1, 1, 45, 0));
  EXPECT_EQ(rfc3339::parse("2026-01-01 08:00:00.5+00:00"), at(2026, 1, 1, 8, 0, 0, 500'000'000));
  const std::pair<const char*, const char*> errors[] = {
      {"2026-01-01", "premature end of input"},
      {"2026-01-01T08:00:00", "premature end of input"},
      {"2026-13-01T08:00:00Z", "input is out of range"},
      {"2026-02-30T08:00:00Z", "input is out of range"},
      {"2026-01-01T08:00:00Zx", "trailing input"},
      {"2026/01/01T08:00:00Z", "input contains invalid characters"},
  };
  for (const auto& [text, message] : errors) {
    try {
      rfc3339::parse(text);
      ADD_FAILURE() << text;
    } catch (const ContextError& error) {
      EXPECT_EQ(error.message(), message) << text;
    }
  }
}

TimeSpan nanos(long long count) { return TimeSpan(count); }

// Every time of the years 0000-9999 is held and written back as it was read, also far outside
// what 64-bit nanoseconds hold (about 1677-09-21 to 2262-04-11).
TEST(Rfc3339, EveryFourDigitYearRoundTrips) {
  const char* const kept[] = {
      "0000-01-01T00:00:00Z",           "0000-02-29T12:00:00.500Z",
      "0001-01-01T00:00:00Z",           "1677-09-21T00:12:43.145224191Z",
      "1700-01-01T00:00:00Z",           "1969-12-31T23:59:59.999999999Z",
      "1970-01-01T00:00:00Z",           "2262-04-11T23:47:16.854775808Z",
      "9999-12-31T23:59:59.999999999Z",
  };
  for (const char* text : kept) {
    EXPECT_EQ(rfc3339::format(rfc3339::parse(text), rfc3339::Offset::Z), text);
  }
  const std::pair<const char*, const char*> written[] = {
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00+00:00"},
      {"0000-02-29T12:00:00.5Z", "0000-02-29T12:00:00.500+00:00"},
      {"1677-09-21T00:12:43.145224191Z", "1677-09-21T00:12:43.145224191+00:00"},
      {"1700-01-01T02:00:00+02:00", "1700-01-01T00:00:00+00:00"},
      {"2262-04-11T23:47:16.854775808Z", "2262-04-11T23:47:16.854775808+00:00"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999+00:00"},
  };
  for (const auto& [text, stored] : written) {
    EXPECT_EQ(rfc3339::format(rfc3339::parse(text), rfc3339::Offset::PlusZero), stored) << text;
    EXPECT_EQ(rfc3339::parse(stored), rfc3339::parse(text)) << text;
  }
  EXPECT_EQ(rfc3339::parse("0000-01-01T00:00:00Z"), kEarliestTime);
  EXPECT_EQ(rfc3339::parse("9999-12-31T23:59:59.999999999Z"), kLatestTime);
  EXPECT_EQ(rfc3339::parse("1677-09-21T00:12:43.145224191Z") + nanos(1),
            rfc3339::parse("1677-09-21T00:12:43.145224192Z"));
  // Dates and times of day that do not exist are still refused.
  for (const char* text : {"0001-02-29T00:00:00Z", "1900-02-29T00:00:00Z", "2026-01-01T24:00:00Z",
                           "2026-01-01T00:00:00+24:00"}) {
    try {
      rfc3339::parse(text);
      ADD_FAILURE() << text;
    } catch (const ContextError& error) {
      EXPECT_EQ(error.message(), "input is out of range") << text;
    }
  }
}

// Differences of any two times are exact; text beyond the years 0000-9999 (an offset past an
// end, a far sum) is that of the nearer end, never wrapped.
TEST(TimeRange, DifferencesAreExactAndTextsSaturate) {
  const SystemTime first = rfc3339::parse("0000-01-01T00:00:00Z");
  const SystemTime last = rfc3339::parse("9999-12-31T23:59:59.999999999Z");
  EXPECT_EQ(whole_seconds(last - first), 315'569'519'999);
  EXPECT_EQ(whole_seconds(first - last), -315'569'519'999);
  EXPECT_EQ((last - first) - seconds(315'569'519'999), nanos(999'999'999));
  EXPECT_EQ(whole_seconds(rfc3339::parse("2026-12-16T12:00:00Z") -
                          rfc3339::parse("1700-01-01T00:00:00+00:00")),
            119'418LL * 86'400 + 12 * 3600);
  EXPECT_EQ(whole_seconds(nanos(-1'500'000'000)), -1);  // toward zero

  const SystemTime before = rfc3339::parse("0000-01-01T00:00:00+01:00");
  EXPECT_EQ(first - before, hours(1));
  const SystemTime after = rfc3339::parse("9999-12-31T23:59:59.999999999-23:59");
  const std::pair<SystemTime, const char*> saturated[] = {
      {before, "0000-01-01T00:00:00Z"},
      {after, "9999-12-31T23:59:59.999999999Z"},
      {SystemTime::min(), "0000-01-01T00:00:00Z"},
      {SystemTime::max(), "9999-12-31T23:59:59.999999999Z"},
      {last + days(std::numeric_limits<std::int64_t>::max()), "9999-12-31T23:59:59.999999999Z"},
      {first - hours(std::numeric_limits<std::int64_t>::max()), "0000-01-01T00:00:00Z"},
  };
  for (const auto& [time, text] : saturated) {
    EXPECT_EQ(rfc3339::format(time, rfc3339::Offset::Z), text);
  }
  EXPECT_EQ(whole_seconds(SystemTime::max() - SystemTime::min()),
            std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(whole_seconds(SystemTime::min() - SystemTime::max()),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(clamp_to_range(before), first);
  EXPECT_EQ(clamp_to_range(after), last);
  EXPECT_EQ(format_utc(SystemTime::min(), "%Y%m%d_%H%M%S"), "00000101_000000");
}

// File times convert exactly however far from now: stat's seconds before the year 0000 and
// after 9999 too.
TEST(FileTimes, ConvertWithoutOverflow) {
  namespace fs = std::filesystem;
  EXPECT_EQ(from_timespec({.tv_sec = -8'520'336'000, .tv_nsec = 5}),
            rfc3339::parse("1700-01-01T00:00:00.000000005Z"));
  EXPECT_EQ(from_timespec({.tv_sec = 0, .tv_nsec = 0}), SystemTime{});
  const std::timespec far_before{.tv_sec = std::numeric_limits<std::time_t>::min(), .tv_nsec = 0};
  const std::timespec far_after{.tv_sec = std::numeric_limits<std::time_t>::max(),
                                .tv_nsec = 999'999'999};
  EXPECT_LT(from_timespec(far_before), kEarliestTime);
  EXPECT_GT(from_timespec(far_after), kLatestTime);
  EXPECT_EQ(whole_seconds(from_timespec(far_after) - from_timespec(far_before)),
            std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(rfc3339::format(from_timespec(far_before), rfc3339::Offset::Z), "0000-01-01T00:00:00Z");
  EXPECT_EQ(file_modification_time(fs::path("/nonexistent/korvel/file")), std::nullopt);
}

TEST(FormatAge, Boundaries) {
  const std::pair<long long, const char*> cases[] = {
      {0, "0s ago"},      {59, "59s ago"},   {60, "1m ago"},  {3599, "59m ago"},   {3600, "1h ago"},
      {86399, "23h ago"}, {86400, "1d ago"}, {-5, "-5s ago"}, {864000, "10d ago"},
  };
  for (const auto& [seconds, text] : cases) {
    EXPECT_EQ(format_age(std::chrono::seconds(seconds)), text) << seconds;
  }
  EXPECT_EQ(format_age(std::chrono::milliseconds(59999)), "59s ago");
}

TEST(FormatUtc, DocumentPattern) {
  EXPECT_EQ(format_utc(at(2026, 12, 15, 19, 7, 59), "%Y-%m-%d %H:%M UTC"), "2026-12-15 19:07 UTC");
  // Years of fewer digits are written with four, as in RFC 3339 text.
  EXPECT_EQ(format_utc(rfc3339::parse("0001-02-03T04:05:06Z"), "%Y-%m-%d %H:%M UTC %%Y"),
            "0001-02-03 04:05 UTC %Y");
}

}  // namespace
}  // namespace korvel
