// The digest's pure builders: display timestamps, details, the cut-off, the timeline order and
// the Markdown document.
#include "core/documents/digest.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace korvel::digest {
namespace {

// Parseable stamps are shifted to UTC and cut to the minute, so 23:30 at -02:00 becomes 01:30 the
// next day. Anything else is shown as at most its first sixteen bytes, cut back so no character is
// split.
TEST(DigestBuilder, TimestampsShowAsUtcMinutesOrTheirFirstSixteenBytes) {
  // The last case has fifteen single-byte characters before a three-byte one, which would need
  // bytes 16 to 18, so the cut stops at fifteen. Text shorter than sixteen bytes, including the
  // empty string, comes back unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2026-03-01T10:05:59+00:00", "2026-03-01 10:05 UTC"},
      {"2026-03-01T23:30:00-02:00", "2026-03-02 01:30 UTC"},
      {"yesterday", "yesterday"},
      {"", ""},
      {"2026-03-01 10:05:59 local", "2026-03-01 10:05"},
      {"abcdefghijklmno€x", "abcdefghijklmno"},  // "€" would end past byte 16
  };
  for (const auto& [stored, shown] : cases) EXPECT_EQ(format_timestamp(stored), shown) << stored;
}

// The stars are capped at ten while the number stays as given, so 12 prints as 12/10 with ten
// stars. Zero or a negative value gives no stars but keeps the trailing space.
TEST(DigestBuilder, ImportanceShowsAtMostTenStarsAndNoneWhenNegative) {
  EXPECT_EQ(importance_detail(3), "Importance: 3/10 ★★★");
  EXPECT_EQ(importance_detail(12), "Importance: 12/10 ★★★★★★★★★★");
  EXPECT_EQ(importance_detail(0), "Importance: 0/10 ");
  EXPECT_EQ(importance_detail(-4), "Importance: -4/10 ");
}

// The cut-off keeps the clock's half second as .500 and is written with a +00:00 offset. Results
// before year 0000 or after 9999 clamp to the first or last instant of that range.
TEST(DigestBuilder, TheCutOffIsDaysBeforeNowClampedToFourDigitYears) {
  const SystemTime now = rfc3339::parse("2026-03-08T12:00:00.5Z");
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(cutoff_text(now, 7), "2026-03-01T12:00:00.500+00:00");
  EXPECT_EQ(cutoff_text(now, 0), "2026-03-08T12:00:00.500+00:00");
  EXPECT_EQ(cutoff_text(now, -1), "2026-03-09T12:00:00.500+00:00");
  // 200,000 days back still lands inside four-digit years, so the time of day and the fraction are
  // kept.
  EXPECT_EQ(cutoff_text(now, 200'000), "1478-08-08T12:00:00.500+00:00");
  EXPECT_EQ(cutoff_text(now, 5'000'000), "0000-01-01T00:00:00+00:00");
  // The int64 extremes give the same clamped ends as five million days, so the day count does not
  // wrap into an in-range date.
  EXPECT_EQ(cutoff_text(now, kMax), "0000-01-01T00:00:00+00:00");
  EXPECT_EQ(cutoff_text(now, -5'000'000), "9999-12-31T23:59:59.999999999+00:00");
  EXPECT_EQ(cutoff_text(now, kMin), "9999-12-31T23:59:59.999999999+00:00");
}

// Episodes become Memory rows with an importance detail, and goals become Memory rows with an
// upper-cased status. Calls become Ledger rows whose detail is the optional result.
TEST(DigestBuilder, TheTimelineIsNewestFirstAndKeepsSourceOrderForEqualTimes) {
  const std::vector<sessions::DatedEpisode> episodes = {
      {"fixed the cache", 9, "2026-03-01T10:05:10+00:00"},
      {"older", 2, "2026-02-20T08:00:00+00:00"},
  };
  const std::vector<sessions::DatedGoal> goals = {
      {"ship v2", "active", "2026-03-01T10:05:50+00:00"}};
  const std::vector<sessions::LedgerCall> calls = {
      {"search", "2026-03-02T09:00:00+00:00", "3 hits"},
      {"read_file", "2026-02-21T09:00:00+00:00", std::nullopt},
  };
  // Ordering compares the shown minute, not the stored seconds. The goal at 10:05:50 is newer than
  // the episode at 10:05:10, but both show 10:05 UTC, so the episode stays first because it came
  // first.
  const std::vector<DigestEntry> all = build_timeline(episodes, goals, calls, false);
  EXPECT_EQ(
      all,
      (std::vector<DigestEntry>{
          {"2026-03-02 09:00 UTC", "MCP Tool Invoked: search", "3 hits", DigestCategory::Ledger},
          {"2026-03-01 10:05 UTC", "fixed the cache", "Importance: 9/10 ★★★★★★★★★",
           DigestCategory::Memory},
          {"2026-03-01 10:05 UTC", "Goal: ship v2", "Status: ACTIVE", DigestCategory::Memory},
          {"2026-02-21 09:00 UTC", "MCP Tool Invoked: read_file", std::nullopt,
           DigestCategory::Ledger},
          {"2026-02-20 08:00 UTC", "older", "Importance: 2/10 ★★", DigestCategory::Memory},
      }));
  // With the flag set, only the two Ledger rows remain, still newest first.
  const std::vector<DigestEntry> ledger = build_timeline(episodes, goals, calls, true);
  ASSERT_EQ(ledger.size(), 2u);
  EXPECT_EQ(ledger[0].event, "MCP Tool Invoked: search");
  // The search starts at the given index and returns the first match at or after it. From 0 it
  // skips the Ledger row and finds 1, from 3 it finds 4, and with no match it returns the size.
  EXPECT_EQ(next_entry_of_category(all, DigestCategory::Memory, 0), 1u);
  EXPECT_EQ(next_entry_of_category(all, DigestCategory::Memory, 3), 4u);
  EXPECT_EQ(next_entry_of_category(all, DigestCategory::Project, 0), all.size());
}

// The header prints the clock at minute precision, so the 12:00:59 clock below shows as 12:00.
constexpr std::string_view kHead =
    "# AI-KORVEL™ Memory Digest — Information Blockchain Ledger\n\n"
    "> Generated: 2026-03-08 12:00 UTC  \n"
    "> Period: last 7 days\n\n"
    "---\n\n"
    "This document is an **immutable, human-readable record** of all AI agent actions, memories, "
    "and decisions recorded by AI-KORVEL™ on this machine. It represents your **Information "
    "Blockchain Ledger** — a tamper-evident chronological chain of AI activity that is preserved "
    "locally for auditing, team handoffs, and compliance.\n\n"
    "---\n\n"
    "## Memory Timeline\n\n";

TEST(DigestBuilder, TheMarkdownGroupsByCategoryAndEscapesCells) {
  const SystemTime now = rfc3339::parse("2026-03-08T12:00:59Z");
  // With no entries, only the header and the no-entries line appear, with no category table and no
  // footer.
  EXPECT_EQ(markdown({}, now, 7),
            std::string(kHead) + "_No memory entries found for this period._\n\n");

  const std::vector<DigestEntry> entries = {
      {"2026-03-02 09:00 UTC", "MCP Tool Invoked: search", std::nullopt, DigestCategory::Ledger},
      {"2026-03-01 10:05 UTC", "a | b\r\nc\nd", "x|y", DigestCategory::Memory},
      {"bad|time", "Goal: g", "Status: DONE", DigestCategory::Memory},
      // Another tool's row: backticks cannot open code, controls cannot reach a terminal.
      {"x`y", "`rm -rf` \x1b[2J", "ok\x07", DigestCategory::Memory},
  };
  // Categories follow a fixed order, not input order, so Memory comes before Ledger while each row
  // keeps its input order. Pipes are escaped, CR LF and LF each become one space, and a timestamp
  // holding a backtick gets a double-backtick span. Controls print as \xNN text, a missing detail
  // shows an em dash, and the footer counts all four entries.
  EXPECT_EQ(markdown(entries, now, 7),
            std::string(kHead) +
                "### 🧠 MEMORY\n\n"
                "| Timestamp | Event | Detail |\n"
                "|-----------|-------|--------|\n"
                "| `2026-03-01 10:05 UTC` | a \\| b c d | x\\|y |\n"
                "| `bad\\|time` | Goal: g | Status: DONE |\n"
                "| ``x`y`` | \\`rm -rf\\` \\x1b[2J | ok\\x07 |\n"
                "\n"
                "### 🔗 LEDGER\n\n"
                "| Timestamp | Event | Detail |\n"
                "|-----------|-------|--------|\n"
                "| `2026-03-02 09:00 UTC` | MCP Tool Invoked: search | — |\n"
                "\n"
                "---\n\n"
                "_This digest was generated automatically by AI-KORVEL™ v1.0. Total entries: 4. "
                "It was built from the stores on this machine and nothing in it was sent "
                "elsewhere._\n");
}

TEST(DigestBuilder, CategoriesHaveTheirIconsAndLabels) {
  EXPECT_EQ(category_icon(DigestCategory::LoopGuard), "🛡\uFE0F");
  // The icon is a four-byte symbol followed by the three-byte variation selector U+FE0F.
  EXPECT_EQ(category_icon(DigestCategory::LoopGuard).size(), 7u);
  EXPECT_EQ(category_label(DigestCategory::LoopGuard), "LOOP GUARD");
  EXPECT_EQ(category_label(DigestCategory::Session), "SESSION");
  EXPECT_EQ(category_icon(DigestCategory::Project), "📁");
}

}  // namespace
}  // namespace korvel::digest
