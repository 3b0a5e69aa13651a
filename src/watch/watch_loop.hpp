#pragma once
// The watch loop: keeps one project's memory current while its files change.
//
// Start-up takes the project's single-instance lock (`.korvel/watcher.lock`, held for the whole
// run), reads the watcher settings from the manifest, makes the optional backup, sets up the
// change watcher, opens the local index and runs a first brain sync. Then every event from the
// watcher passes the loop guard and is handled to the end before the next one is taken: a
// changed source file is re-indexed and recorded in the evolution ledger (then offered to cloud
// delta sync), a new commit is captured as a memory unit, and brain sync regenerates the agent
// context files after each change.
//
// The pure pieces (tweak texts, ledger trim, relative paths) are below; `WatchSession` holds
// one run's state so that its steps can be driven one event at a time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/console.hpp"
#include "base/sqlite.hpp"
#include "base/time.hpp"
#include "core/project/manifest.hpp"
#include "platform/fs_watch.hpp"
#include "platform/home.hpp"
#include "watch/loop_guard.hpp"
#include "watch/toast.hpp"
#include "watch/watcher.hpp"

namespace korvel::watcher {

// The ledger keeps this many newest entries after a watcher write.
inline constexpr std::size_t kLedgerLimit = 50;
inline constexpr std::string_view kPipelineReason =
    "Detected by korvel watch file-change pipeline";
inline constexpr std::string_view kLockFileName = "watcher.lock";

// "`{relative}` — added {n} symbol(s)", "... — removed {n} symbol(s)" or
// "... — modified (symbols unchanged)", by the new and previous symbol counts.
std::string tweak_text(std::string_view relative, std::size_t symbols, std::size_t previous);

// Appends `entry`; when the ledger then holds more than kLedgerLimit entries, the oldest go so
// that exactly the newest kLedgerLimit remain, in their order.
void append_to_ledger(std::vector<manifest::EvolutionEntry>& ledger,
                      manifest::EvolutionEntry entry);

// The path's text below `root` (the whole path's text when it is not below it).
std::string relative_text(const std::filesystem::path& path, const std::filesystem::path& root);

// Sets up the change watcher of the root feeding the sender (watcher::start_watching).
using StartWatcher = std::function<std::unique_ptr<platform::FsWatcher>(
    const std::filesystem::path& root, EventSender sender, std::uint64_t debounce_ms,
    const std::optional<std::filesystem::path>& knowledge_item)>;

// What a run talks to. Every member has the production default.
struct LoopContext {
  console::Output* out = nullptr;  // null: the process's output
  std::optional<platform::UserFolders> folders;  // none: resolved at start
  const Clock* clock = nullptr;                  // null: the system clock
  toast::ToastBackend* toasts = nullptr;         // null: the desktop's notifications
  // Waits after a loop-guard alert; null: sleeps on the calling thread.
  std::function<void(std::chrono::milliseconds)> pause{};
  StartWatcher start_watcher{};  // null: watcher::start_watching
  // One cloud delta sync step; null: cloud_sync with the environment's settings.
  std::function<void(const std::filesystem::path& root, sqlite::Database& index)> cloud_sync{};
};

// The single-instance lock of one project: `.korvel/watcher.lock`, locked (flock) for as long as
// this object lives and holding this process's id. Taken while another process holds it, or
// while the file names another live process (platform::process_alive), it fails with "Watcher
// daemon is already running under PID: {}". A file naming a dead process is evicted with the
// warning "Stale watcher lock found for dead PID {}. Evicting lock."; one that is unreadable or
// not a number is overwritten silently. A write error is thrown as the I/O error.
class WatcherLock {
 public:
  explicit WatcherLock(const std::filesystem::path& korvel_dir);
  ~WatcherLock();
  WatcherLock(const WatcherLock&) = delete;
  WatcherLock& operator=(const WatcherLock&) = delete;

 private:
  int fd_ = -1;
};

class WatchSession {
 public:
  // Start-up: lock, manifest settings ("Cannot start watcher: manifest not found" over the load
  // error), optional backup, the settings line, the watcher ("Failed to watch project root: {}"
  // when it cannot be set up), the loop guard, the local index (schema applied), the "Watching
  // for changes" line and the first brain sync. `root` must be canonical.
  WatchSession(std::filesystem::path root, LoopContext context);
  ~WatchSession();
  WatchSession(const WatchSession&) = delete;
  WatchSession& operator=(const WatchSession&) = delete;

  // Handles one event to the end (loop guard, dispatch, brain and cloud sync). Never throws:
  // failures are logged and the loop goes on.
  void handle(const WatchEvent& event);

  // Takes events from the channel forever, handling each in turn.
  [[noreturn]] void run();

  // The next event from the channel, waiting at most `timeout`; none when nothing came.
  std::optional<WatchEvent> next_event(std::chrono::milliseconds timeout) {
    return channel_.second.receive_for(timeout);
  }

  // Another sending end of the loop's channel (the watcher has one too).
  EventSender sender() const { return channel_.first; }
  sqlite::Database& index() { return *index_; }
  const std::filesystem::path& root() const { return root_; }

 private:
  void file_pipeline(const std::filesystem::path& path);
  void brain_sync();
  void cloud_sync();

  std::filesystem::path root_;
  LoopContext context_;
  console::Output& out_;
  const Clock& clock_;
  platform::UserFolders folders_;
  std::unique_ptr<WatcherLock> lock_;
  manifest::ManifestConfig config_;
  std::unique_ptr<platform::FsWatcher> watcher_;
  // Declared after the watcher, so the receiving end goes first and a notification blocked on
  // a full channel is released before the watcher waits for it.
  std::pair<EventSender, EventReceiver> channel_;
  std::optional<loop_guard::LoopGuard> guard_;
  std::filesystem::path index_path_;
  std::optional<sqlite::Database> index_;
};

// The whole run for the canonical project root: start-up, then the loop. Returns only by
// throwing a start-up error.
[[noreturn]] void run_watch_loop(const std::filesystem::path& root, LoopContext context = {});

}  // namespace korvel::watcher
