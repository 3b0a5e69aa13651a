#include "watch/watcher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "support/clock.hpp"
#include "support/scratch.hpp"
#include "support/stderr_capture.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::FsError;
using platform::FsEvent;
using platform::FsEventKind;
using testing::ScratchDir;
using testing::write_file;
using watcher::WatchEvent;
using watcher::WatchEventKind;

TEST(WatcherFilterTest, NoiseIsPlainCaseSensitiveSubstringAndSuffixTests) {
  struct Case {
    std::string path;
    bool noise;
  };
  const std::vector<Case> cases = {
      {"C:\\proj\\target\\debug\\app.exe", true},
      {"/proj/target/debug/app", true},
      {"C:\\proj\\.git\\objects\\ab\\cdef", true},
      {"/proj/.git/objects/ab/cdef", true},
      {"C:\\proj\\.korvel\\backups\\backup_20260101_120000\\x.json", true},
      {"/proj/.korvel/backups/backup_20260101_120000/x.json", true},
      {"C:\\proj\\notes.tmp", true},
      {"/proj/notes.tmp", true},
      {"/proj/src/lib.rs.4242.1.tmp", true},
      {"C:\\proj\\Target\\x.rs", false},
      {"/proj/Target/x.rs", false},
      {"C:\\proj\\NOTES.TMP", false},
      {"/proj/NOTES.TMP", false},
      {"C:\\proj\\.git\\index", false},
      {"/proj/.git/index", false},
      {"/proj/src/targets.rs", false},
      {"/proj/src/main.rs", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(watcher::is_noise(c.path), c.noise) << c.path;
  }
}

TEST(WatcherFilterTest, OwnOutputsAreDroppedOnlyWhereTheSystemWritesThem) {
  const watcher::OwnOutputs own{"/home/u/proj", "/home/u/proj/ki/ai-korvel"};
  struct Case {
    std::string path;
    bool own;
  };
  const std::vector<Case> cases = {
      {"/home/u/proj/.korvel", true},
      {"/home/u/proj/.korvel/index.sqlite", true},
      {"/home/u/proj/.korvel/korvel_manifest.json", true},
      {"/home/u/proj/KORVEL_CONTEXT.md", true},
      {"/home/u/proj/CLAUDE.md", true},
      {"/home/u/proj/.cursorrules", true},
      {"/home/u/proj/ki/ai-korvel/artifacts/context.md", true},
      {"/home/u/proj/ki/other-item/context.md", false},
      {"/home/u/proj/src/CLAUDE.md", false},  // only the root's own file
      {"/home/u/proj/.korvelrc", false},
      {"/home/u/proj/sub/.korvel/index.sqlite", false},
      {"/home/u/project/.korvel/index.sqlite", false},
      {"/home/u/proj/src/main.rs", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(watcher::is_own_output(c.path, own), c.own) << c.path;
  }
  EXPECT_FALSE(watcher::is_own_output("/home/u/proj/ki/ai-korvel/x", {"/home/u/proj", {}}));
}

TEST(WatcherFilterTest, ClassificationByGitPathFirstThenByKind) {
  struct Case {
    std::string path;
    FsEventKind kind;
    std::optional<WatchEventKind> expected;
  };
  const std::vector<Case> cases = {
      {"C:\\proj\\src\\main.rs", FsEventKind::Modify, WatchEventKind::Modified},
      {"/proj/src/main.rs", FsEventKind::Modify, WatchEventKind::Modified},
      {"/proj/src/main.rs", FsEventKind::Create, WatchEventKind::Created},
      {"/proj/src/main.rs", FsEventKind::Remove, WatchEventKind::Removed},
      {"/proj/src/main.rs", FsEventKind::Access, std::nullopt},
      {"/proj/src/main.rs", FsEventKind::Other, std::nullopt},
      {"/proj/src/main.rs", FsEventKind::Any, std::nullopt},
      {"C:\\proj\\.git\\COMMIT_EDITMSG", FsEventKind::Access, WatchEventKind::GitCommit},
      {"/proj/.git/COMMIT_EDITMSG", FsEventKind::Access, WatchEventKind::GitCommit},
      {"/proj/.git/COMMIT_EDITMSG", FsEventKind::Remove, WatchEventKind::GitCommit},
      {"C:\\proj\\.git\\HEAD", FsEventKind::Modify, WatchEventKind::HeadChanged},
      {"/proj/.git/HEAD", FsEventKind::Other, WatchEventKind::HeadChanged},
      {"C:\\proj\\.git\\logs\\HEAD", FsEventKind::Modify, WatchEventKind::Modified},
      {"/proj/.git/logs/HEAD", FsEventKind::Modify, WatchEventKind::Modified},
      {"/proj/.git/index", FsEventKind::Modify, WatchEventKind::Modified},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(watcher::classify(c.path, c.kind), c.expected) << c.path;
  }
}

TEST(WatcherDebounceTest, WindowCountsFromTheLastForwardedEvent) {
  testing::FakeMonotonicClock clock;
  const MonotonicTime t0 = clock.now();
  struct Step {
    std::chrono::milliseconds at;
    bool admitted;
  };
  struct Case {
    std::string name;
    std::uint64_t window_ms;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"300 ms: exactly the window is inside, 301 ms after the forwarded event is out", 300,
       {{0ms, true}, {100ms, false}, {300ms, false}, {301ms, true}, {601ms, false},
        {602ms, true}}},
      {"a change every 100 ms is forwarded about every 300 ms", 300,
       {{0ms, true}, {100ms, false}, {200ms, false}, {300ms, false}, {400ms, true},
        {500ms, false}, {600ms, false}, {700ms, false}, {800ms, true}}},
      {"window 0 drops only the very same instant", 0, {{0ms, true}, {0ms, false}, {1ms, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    watcher::DebounceState state(c.window_ms);
    for (const Step& step : c.steps) {
      EXPECT_EQ(watcher::debounce_admits(state, "/proj/src/main.rs", t0 + step.at), step.admitted)
          << step.at.count() << " ms";
    }
  }

  // Paths are debounced each by itself; an instant before the stored one counts as no time.
  watcher::DebounceState state(300);
  EXPECT_TRUE(watcher::debounce_admits(state, "/p/a", t0 + 1s));
  EXPECT_TRUE(watcher::debounce_admits(state, "/p/b", t0 + 1s));
  EXPECT_FALSE(watcher::debounce_admits(state, "/p/a", t0));
  EXPECT_EQ(state.last_seen.size(), 2u);

  // A huge window never overflows into admitting.
  watcher::DebounceState forever(UINT64_MAX);
  EXPECT_TRUE(watcher::debounce_admits(forever, "/p/a", t0));
  EXPECT_FALSE(watcher::debounce_admits(forever, "/p/a", t0 + 24h * 365 * 100));
}

class WatcherCallbackTest : public ::testing::Test {
 protected:
  WatcherCallbackTest() {
    log::install_for_test(0, [this](const std::string& line) { log_.push_back(line); });
    auto [tx, rx] = channel::make_channel<WatchEvent>(watcher::kChannelCapacity);
    receiver_.emplace(std::move(rx));
    context_.emplace(watcher::CallbackContext{std::make_shared<watcher::DebounceState>(300),
                                              std::move(tx),
                                              {"/proj", std::nullopt},
                                              &clock_});
  }
  ~WatcherCallbackTest() override { log::install_for_test(0, {}); }

  std::vector<WatchEvent> drain() {
    std::vector<WatchEvent> out;
    while (auto event = receiver_->try_receive()) out.push_back(std::move(*event));
    return out;
  }

  testing::FakeMonotonicClock clock_;
  std::vector<std::string> log_;
  std::optional<watcher::EventReceiver> receiver_;
  std::optional<watcher::CallbackContext> context_;
};

TEST_F(WatcherCallbackTest, EachPathIsFilteredClassifiedAndDebouncedByItself) {
  watcher::on_fs_event(*context_, FsEvent{FsEventKind::Modify,
                                          {"/proj/src/a.rs", "/proj/src/a.rs.1.1.tmp",
                                           "/proj/.korvel/index.sqlite", "/proj/.git/HEAD",
                                           "/proj/src/b.rs"}});
  EXPECT_EQ(drain(), (std::vector<WatchEvent>{{"/proj/src/a.rs", WatchEventKind::Modified},
                                              {"/proj/.git/HEAD", WatchEventKind::HeadChanged},
                                              {"/proj/src/b.rs", WatchEventKind::Modified}}));
  // A rename names both paths: each is debounced on its own.
  clock_.advance(100ms);
  watcher::on_fs_event(*context_,
                       FsEvent{FsEventKind::Modify, {"/proj/src/a.rs", "/proj/src/c.rs"}});
  EXPECT_EQ(drain(), (std::vector<WatchEvent>{{"/proj/src/c.rs", WatchEventKind::Modified}}));
  watcher::on_fs_event(*context_, FsEvent{FsEventKind::Access, {"/proj/src/d.rs"}});
  EXPECT_EQ(drain(), std::vector<WatchEvent>{});
  EXPECT_EQ(log_, std::vector<std::string>{});
}

TEST_F(WatcherCallbackTest, ErrorIsLoggedAndASendWithoutReceiverIsDropped) {
  watcher::on_fs_event(*context_, FsError{"the change notification queue overflowed"});
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_NE(log_[0].find("ERROR ai_korvel::watcher: Watcher error: the change notification "
                         "queue overflowed"),
            std::string::npos)
      << log_[0];
  receiver_.reset();
  watcher::on_fs_event(*context_, FsEvent{FsEventKind::Modify, {"/proj/src/a.rs"}});
  EXPECT_EQ(log_.size(), 1u);
}

// The whole chain on a real folder: inotify, filter, debounce, channel.
class WatcherLiveTest : public ::testing::Test {
 protected:
  WatcherLiveTest() {
    fs::create_directories(scratch_ / "proj" / ".korvel");
    fs::create_symlink(scratch_ / "proj", scratch_ / "link");
    auto [tx, rx] = channel::make_channel<WatchEvent>(watcher::kChannelCapacity);
    receiver_.emplace(std::move(rx));
    // Given through a link: events carry the canonical root.
    watcher_ = watcher::start_watching(scratch_ / "link", std::move(tx), 0,
                                       scratch_ / "proj" / "ki" / "ai-korvel");
    root_ = fs::canonical(scratch_ / "proj");
  }

  // The next event, waiting generously.
  std::optional<WatchEvent> next() { return receiver_->receive_for(10s); }

  ScratchDir scratch_;
  fs::path root_;
  std::optional<watcher::EventReceiver> receiver_;
  std::unique_ptr<platform::FsWatcher> watcher_;
};

TEST_F(WatcherLiveTest, ChangesArriveAsOneEventPerPathAndOwnOutputsAreDropped) {
  write_file(root_ / "main.rs", "fn main() {}\n");
  EXPECT_EQ(next(), (WatchEvent{root_ / "main.rs", WatchEventKind::Created}));

  // Saved through a temporary file and a rename: one event, naming the target.
  write_file(root_ / "main.rs.77.1.tmp", "fn main() { run(); }\n");
  fs::rename(root_ / "main.rs.77.1.tmp", root_ / "main.rs");
  EXPECT_EQ(next(), (WatchEvent{root_ / "main.rs", WatchEventKind::Modified}));

  // A new nested folder is watched and its file sent as created.
  fs::create_directories(root_ / "src" / "deep");
  write_file(root_ / "src" / "deep" / "m.rs", "x");
  EXPECT_EQ(next(), (WatchEvent{root_ / "src" / "deep" / "m.rs", WatchEventKind::Created}));

  // The system's own outputs and temporary files send nothing: the next event is the marker.
  write_file(root_ / ".korvel" / "index.sqlite", "db");
  write_file(root_ / "KORVEL_CONTEXT.md", "# ctx");
  write_file(root_ / "x.tmp", "t");
  fs::create_directories(root_ / "ki" / "ai-korvel");
  write_file(root_ / "ki" / "ai-korvel" / "metadata.json", "{}");
  write_file(root_ / "marker.rs", "m");
  // A file written while its new folder is being added can arrive twice (found by the folder's
  // scan and by its own close); with a debounce window of 0 nothing merges the second one.
  std::optional<WatchEvent> event = next();
  while (event && event->path == root_ / "src" / "deep" / "m.rs") event = next();
  EXPECT_EQ(event, (WatchEvent{root_ / "marker.rs", WatchEventKind::Created}));

  fs::remove(root_ / "marker.rs");
  EXPECT_EQ(next(), (WatchEvent{root_ / "marker.rs", WatchEventKind::Removed}));
}

TEST(WatcherSetupTest, RootThatCannotBeWatchedFailsWithTheCause) {
  ScratchDir scratch;
  auto [tx, rx] = channel::make_channel<WatchEvent>(watcher::kChannelCapacity);
  try {
    watcher::start_watching(scratch / "missing", tx, 300, std::nullopt);
    ADD_FAILURE() << "no error";
  } catch (const ContextError& error) {
    EXPECT_EQ(error.one_line(),
              "Failed to watch project root: No such file or directory (os error 2)");
  }

  // The thread body reports it on standard error and ends.
  testing::StderrCapture capture(scratch / "stderr");
  std::thread thread(watcher::run_watcher_thread, scratch / "missing", tx, 300, std::nullopt);
  thread.join();
  EXPECT_EQ(capture.text(),
            "Failed to watch project root: No such file or directory (os error 2)\n");
}

}  // namespace
}  // namespace korvel
