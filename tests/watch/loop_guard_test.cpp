#include "watch/loop_guard.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/style.hpp"
#include "support/clock.hpp"
#include "support/fake_toast.hpp"
#include "support/scratch.hpp"
#include "support/stderr_capture.hpp"

namespace korvel {
namespace {

using loop_guard::LoopGuard;
using namespace std::chrono_literals;

const SystemTime kStart = SystemTime(std::chrono::sys_days(std::chrono::year(2026) / 1 / 1));

// One event of a timeline: when (milliseconds after the start), on which path, and the count
// record_event must return for it.
struct Step {
  std::int64_t at_ms;
  std::string path;
  std::uint32_t count;
};

struct Timeline {
  std::string name;
  std::uint64_t window_sec;
  std::uint32_t threshold;
  std::vector<Step> steps;
  std::vector<bool> fires;  // per step
};

TEST(LoopGuardTest, TimelinesCountPerKeyWithinTheWindow) {
  const std::string a = "/proj/src/main.rs";
  const std::string b = "/proj/src/lib.rs";
  const std::vector<Timeline> cases = {
      {"five events within 40 s fire on the fifth",
       60,
       5,
       {{0, a, 1}, {10'000, a, 2}, {20'000, a, 3}, {30'000, a, 4}, {40'000, a, 5}},
       {false, false, false, false, true}},
      {"the entry from 0 s is evicted at 61 s; a sixth at 63 s fires",
       60,
       5,
       {{0, a, 1}, {20'000, a, 2}, {40'000, a, 3}, {61'000, a, 3}, {62'000, a, 4}, {63'000, a, 5}},
       {false, false, false, false, false, true}},
      {"ages are whole seconds truncated: 60.9 s stays, 61 s goes",
       60,
       5,
       {{0, a, 1}, {60'900, a, 2}, {61'000, a, 2}},
       {false, false, false}},
      {"eviction looks at the front only: an old entry behind a young front stays",
       10,
       5,
       // The clock went back between the first two events: the front (20 s) is young at 15 s,
       // so the entry from 0 s behind it stays although it is 15 s old.
       {{20'000, a, 1}, {0, b, 1}, {15'000, b, 2}},
       {false, false, false}},
      {"keys are case-sensitive",
       60,
       2,
       {{0, "C:\\proj\\A.rs", 1}, {1'000, "C:\\proj\\a.rs", 1}, {2'000, "C:\\proj\\A.rs", 2}},
       {false, false, true}},
      {"a clock that went back keeps the entries",
       60,
       5,
       {{100'000, a, 1}, {0, a, 2}},
       {false, false}},
      {"threshold 0 and 1 fire on every event (1)",
       60,
       1,
       {{0, a, 1}, {1'000, b, 1}},
       {true, true}},
      {"threshold 0 and 1 fire on every event (0)", 60, 0, {{0, a, 1}}, {true}},
  };
  for (const Timeline& timeline : cases) {
    SCOPED_TRACE(timeline.name);
    testing::FixedClock clock(kStart);
    LoopGuard guard(timeline.window_sec, timeline.threshold, clock);
    ASSERT_EQ(timeline.steps.size(), timeline.fires.size());
    for (std::size_t i = 0; i < timeline.steps.size(); ++i) {
      const Step& step = timeline.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      clock.set(kStart + std::chrono::milliseconds(step.at_ms));
      const std::uint32_t count = guard.record_event(step.path);
      EXPECT_EQ(count, step.count);
      EXPECT_EQ(guard.fires(count), timeline.fires[i]);
    }
  }
}

TEST(LoopGuardTest, EntryExactlyWindowSecondsOldStaysAndOneSecondMoreIsEvicted) {
  testing::FixedClock clock(kStart);
  LoopGuard guard(60, 5, clock);
  guard.record_event("/p/x");
  clock.set(kStart + 60s);
  EXPECT_EQ(guard.record_event("/p/y"), 1u);
  EXPECT_EQ(guard.window_size(), 2u);
  clock.set(kStart + 61s);
  guard.record_event("/p/y");
  EXPECT_EQ(guard.window_size(), 2u);  // the 0 s entry went, the 60 s one stays
}

TEST(LoopGuardTest, TwentyPathsFireOncePerPathOnTheirFifthEvent) {
  testing::FixedClock clock(kStart);
  LoopGuard guard(60, 5, clock);
  std::vector<int> fired_at(20, -1);
  int fired = 0;
  for (int round = 0; round < 5; ++round) {
    for (int p = 0; p < 20; ++p) {
      clock.set(kStart + std::chrono::milliseconds(round * 10'000 + p * 100));
      if (guard.fires(guard.record_event("/proj/f" + std::to_string(p) + ".rs"))) {
        ++fired;
        fired_at[static_cast<std::size_t>(p)] = round;
      }
    }
  }
  EXPECT_EQ(fired, 20);
  for (int round : fired_at) EXPECT_EQ(round, 4);
}

class LoopGuardAlert : public ::testing::Test {
 protected:
  LoopGuardAlert() {
    style::set_enabled(false);
    log::install_for_test(0, [this](const std::string& line) { log_.push_back(line); });
  }
  ~LoopGuardAlert() override {
    log::install_for_test(0, {});
    style::set_enabled(colour_was_);
  }

  bool colour_was_ = style::enabled();
  std::vector<std::string> log_;
};

TEST_F(LoopGuardAlert, AlertPrintsLogsNotifiesAndEmptiesTheWindow) {
  testing::FixedClock clock(kStart);
  LoopGuard guard(60, 3, clock);
  const std::string key = "/proj/src/main.rs";
  guard.record_event("/proj/other.rs");
  std::uint32_t count = 0;
  for (int i = 0; i < 3; ++i) count = guard.record_event(key);
  ASSERT_TRUE(guard.fires(count));

  console::StringOutput output;
  testing::RecordingToastBackend toasts;
  guard.raise_alert(loop_guard::event_key(key), count, key, output, toasts);

  const std::string bar = [] {
    std::string b;
    for (int i = 0; i < 60; ++i) b += "═";
    return b;
  }();
  EXPECT_EQ(output.out_text(),
            "\n  " + bar + "\n  ⚡⚡⚡ VUDI ZOROVADO ALERT\n  " + bar +
                "\n  Pattern detected 3 times in 60s window:\n  Key: /proj/src/main.rs\n"
                "  Action: HALTING WATCHER — Pausing for 5 seconds …\n  " +
                bar + "\n\n");
  ASSERT_EQ(log_.size(), 2u);
  EXPECT_NE(log_[0].find("WARN ai_korvel::loop_guard: Vudi zorovado fired: "
                         "key='/proj/src/main.rs' count=3 (threshold=3)"),
            std::string::npos)
      << log_[0];
  EXPECT_NE(log_[1].find("WARN ai_korvel::watcher: ⚡ Loop detected on path: /proj/src/main.rs. "
                         "Pausing watcher for 5s."),
            std::string::npos)
      << log_[1];
  const auto requests = toasts.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].summary, "⚡ AI-KORVEL Vudi Zorovado");
  EXPECT_EQ(requests[0].body,
            "AI agent appears stuck!\nPattern \"/proj/src/main.rs\" detected 3× in 60s.\n"
            "Review your agent or press Ctrl+C to stop.");

  // The window is empty for every key: the next event starts again at 1.
  EXPECT_EQ(guard.window_size(), 0u);
  clock.set(kStart + 5s);
  EXPECT_EQ(guard.record_event(key), 1u);
  EXPECT_EQ(guard.record_event("/proj/other.rs"), 1u);
}

TEST_F(LoopGuardAlert, RefusedNotificationStillPrintsLogsAndClears) {
  testing::ScratchDir scratch;
  testing::FixedClock clock(kStart);
  LoopGuard guard(60, 1, clock);
  const std::uint32_t count = guard.record_event("/p/a");
  console::StringOutput output;
  testing::RecordingToastBackend toasts;
  toasts.fail_with("no service");
  testing::StderrCapture capture(scratch / "stderr");
  guard.raise_alert("/p/a", count, "/p/a", output, toasts);
  EXPECT_EQ(capture.text(), "[korvel-notify] Notification failed: no service\n");
  EXPECT_NE(output.out_text().find("VUDI ZOROVADO ALERT"), std::string::npos);
  EXPECT_EQ(log_.size(), 2u);
  EXPECT_EQ(guard.window_size(), 0u);
}

TEST(LoopGuardTest, KeyOfAPathWithInvalidUtf8ShowsReplacementCharacter) {
  EXPECT_EQ(loop_guard::event_key(std::string("/p/a\xff.rs")), "/p/a\xEF\xBF\xBD.rs");
}

}  // namespace
}  // namespace korvel
