#pragma once
// The file watcher: one thread owns the change notification of the project tree; its callback
// drops noise and the system's own outputs, classifies each path, debounces repeats and sends
// at most one `WatchEvent` per path to the watch loop through a bounded channel.
//
// The filter, the classification and the debounce test are pure functions below; the callback
// `on_fs_event` strings them together, and `run_watcher_thread` is the thread body.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/channel.hpp"
#include "base/time.hpp"
#include "platform/fs_watch.hpp"

namespace korvel::watcher {

namespace fs = std::filesystem;

enum class WatchEventKind : std::uint8_t {
  Modified = 0,
  Created = 1,
  Removed = 2,
  GitCommit = 3,
  HeadChanged = 4,
};

// One change forwarded to the watch loop: the path as the notification reported it (absolute,
// below the canonical project root) and what happened to it.
struct WatchEvent {
  fs::path path;
  WatchEventKind kind = WatchEventKind::Modified;
  friend bool operator==(const WatchEvent&, const WatchEvent&) = default;
};

// Room of the channel the watch loop creates.
inline constexpr std::size_t kChannelCapacity = 256;

using EventSender = channel::Sender<WatchEvent>;
using EventReceiver = channel::Receiver<WatchEvent>;

// Build output, git object storage, the project's backups and temporary files: plain,
// case-sensitive substring and suffix tests on the whole path text.
bool is_noise(std::string_view path_text);

// Where the system writes its own outputs, so that writing them does not feed the loop again:
// everything below `<root>/.korvel`, the files `KORVEL_CONTEXT.md`, `CLAUDE.md` and
// `.cursorrules` directly in the root, and everything below the knowledge item that brain sync
// writes, when that lies inside the root. Texts as the notification reports paths.
struct OwnOutputs {
  std::string root;
  std::optional<std::string> knowledge_item;
};
bool is_own_output(std::string_view path_text, const OwnOutputs& own);

// The event kind for a path: commit and branch-switch paths whatever the notification's kind,
// otherwise the kind itself (creation, modification, removal); none for access, other and
// unspecified notifications on an ordinary path.
std::optional<WatchEventKind> classify(std::string_view path_text, platform::FsEventKind kind);

// The paths forwarded so far and when; shared by the thread and the callback, under `lock`.
// Never pruned: one entry per distinct path forwarded while the watcher runs.
struct DebounceState {
  explicit DebounceState(std::uint64_t window_ms) : debounce_ms(window_ms) {}
  std::mutex lock;
  std::map<fs::path, MonotonicTime> last_seen;
  std::uint64_t debounce_ms;
};

// Whether an event for `path` at `now` goes out: not when the path was forwarded no more than
// `debounce_ms` milliseconds before (an instant later than `now` counts as no time at all).
// When it goes out, `now` is stored for the path. The caller holds the state's lock.
bool debounce_admits(DebounceState& state, const fs::path& path, MonotonicTime now);

// What the callback needs: the shared state, its own sending end, the outputs to drop and the
// clock for the debounce.
struct CallbackContext {
  std::shared_ptr<DebounceState> state;
  EventSender sender;
  OwnOutputs own;
  const MonotonicClock* clock = &steady_clock();
};

// The change-notification callback: an error is logged at error level as "Watcher error: {}";
// an event's paths are visited in order, each filtered, classified, debounced and sent (waiting
// while the channel is full, holding the debounce lock; a send with no receiver left is dropped
// silently).
void on_fs_event(CallbackContext& context, const platform::FsNotification& notification);

// Sets up the notification of the tree at `root` feeding `sender`. The root is made canonical
// first, so event paths match the index's rows. Throws ContextError "Failed to create watcher"
// or "Failed to watch project root" over the cause. Notifications stop when the watcher is
// destroyed.
std::unique_ptr<platform::FsWatcher> start_watching(const fs::path& root, EventSender sender,
                                                    std::uint64_t debounce_ms,
                                                    const std::optional<fs::path>& knowledge_item,
                                                    const MonotonicClock& clock = steady_clock());

// The watcher thread's body (a plain thread, never joined): starts watching, logs "File watcher
// active on: {}" and sleeps forever holding the watcher. When the watcher cannot be set up it
// writes the error (for example "Failed to watch project root: No such file or directory (os
// error 2)") to standard error and returns, ending the thread; the loop then receives nothing.
// `knowledge_item` is brain sync's item folder (brain_sync::knowledge_item_dir), if known; its
// events are dropped only when it lies inside the root.
void run_watcher_thread(fs::path root, EventSender sender, std::uint64_t debounce_ms,
                        std::optional<fs::path> knowledge_item);

}  // namespace korvel::watcher
