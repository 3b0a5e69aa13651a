#include "base/time.hpp"

#include <gtest/gtest.h>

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

// SystemTime holds about 1677-09-21 to 2262-04-11; dates beyond are refused, never wrapped.
TEST(Rfc3339, EndsOfTheRangeRoundTripAndBeyondAreRefused) {
  const char* const kept[] = {
      "1677-09-21T00:12:43.145224192Z",  // the first instant
      "2262-04-11T23:47:16.854775807Z",  // the last instant
      "1677-09-21T00:12:44Z",
      "2262-04-11T23:47:16Z",
      "1970-01-01T00:00:00Z",
      "1969-12-31T23:59:59.999999999Z",
  };
  for (const char* text : kept) {
    EXPECT_EQ(rfc3339::format(rfc3339::parse(text), rfc3339::Offset::Z), text);
  }
  EXPECT_EQ(rfc3339::parse("1677-09-21T00:12:43.145224192Z"), SystemTime::min());
  EXPECT_EQ(rfc3339::parse("2262-04-11T23:47:16.854775807Z"), SystemTime::max());
  EXPECT_EQ(rfc3339::parse("2262-04-12T01:47:16.854775807+02:00"), SystemTime::max());
  const char* const refused[] = {
      "1677-09-21T00:12:43.145224191Z", "2262-04-11T23:47:16.854775808Z",
      "2262-04-11T23:47:16.854775807-00:01", "9999-12-31T23:59:59Z",
      "0000-01-01T00:00:00Z", "1000-01-01T00:00:00+23:59",
  };
  for (const char* text : refused) {
    try {
      rfc3339::parse(text);
      ADD_FAILURE() << text;
    } catch (const ContextError& error) {
      EXPECT_EQ(error.message(), "input is out of range") << text;
    }
  }
}

TEST(FormatUtc, DocumentPattern) {
  EXPECT_EQ(format_utc(at(2026, 12, 15, 19, 7, 59), "%Y-%m-%d %H:%M UTC"), "2026-12-15 19:07 UTC");
}

}  // namespace
}  // namespace korvel
