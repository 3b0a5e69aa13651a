#include "watch/watcher.hpp"

#include <array>
#include <chrono>
#include <thread>
#include <utility>
#include <variant>

#include "base/console.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace korvel::watcher {

namespace {

bool ends_with(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// `path` is `folder` itself or lies below it (texts, "/" as the separator).
bool at_or_below(std::string_view path, std::string_view folder) {
  if (folder.empty()) return false;
  if (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  if (!path.starts_with(folder)) return false;
  return path.size() == folder.size() || path[folder.size()] == '/' || folder == "/";
}

std::string joined(std::string_view root, std::string_view name) {
  std::string out(root);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace

bool is_noise(std::string_view path_text) {
  static constexpr std::array<std::string_view, 6> kParts = {
      "\\target\\", "/target/", ".git/objects", ".git\\objects", ".korvel\\backups",
      ".korvel/backups"};
  for (std::string_view part : kParts) {
    if (contains(path_text, part)) return true;
  }
  return ends_with(path_text, ".tmp");
}

bool is_own_output(std::string_view path_text, const OwnOutputs& own) {
  if (!own.root.empty()) {
    if (at_or_below(path_text, joined(own.root, ".korvel"))) return true;
    for (std::string_view name : {"KORVEL_CONTEXT.md", "CLAUDE.md", ".cursorrules"}) {
      if (path_text == joined(own.root, name)) return true;
    }
  }
  return own.knowledge_item && at_or_below(path_text, *own.knowledge_item);
}

std::optional<WatchEventKind> classify(std::string_view path_text, platform::FsEventKind kind) {
  if (ends_with(path_text, "COMMIT_EDITMSG")) return WatchEventKind::GitCommit;
  if (ends_with(path_text, ".git/HEAD") || ends_with(path_text, ".git\\HEAD")) {
    return WatchEventKind::HeadChanged;
  }
  switch (kind) {
    case platform::FsEventKind::Create: return WatchEventKind::Created;
    case platform::FsEventKind::Modify: return WatchEventKind::Modified;
    case platform::FsEventKind::Remove: return WatchEventKind::Removed;
    case platform::FsEventKind::Any:
    case platform::FsEventKind::Access:
    case platform::FsEventKind::Other: return std::nullopt;
  }
  return std::nullopt;
}

bool debounce_admits(DebounceState& state, const fs::path& path, MonotonicTime now) {
  const auto found = state.last_seen.find(path);
  if (found != state.last_seen.end()) {
    const auto elapsed = now > found->second ? now - found->second : MonotonicTime::duration{0};
    // "Greater than debounce_ms milliseconds", counted without converting the window to a finer
    // unit (any 64-bit window is allowed).
    const auto whole_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed);
    const auto ms = static_cast<std::uint64_t>(whole_ms.count());
    const bool greater = ms > state.debounce_ms || (ms == state.debounce_ms && elapsed > whole_ms);
    if (!greater) return false;
  }
  state.last_seen.insert_or_assign(path, now);
  return true;
}

void on_fs_event(CallbackContext& context, const platform::FsNotification& notification) {
  if (const auto* error = std::get_if<platform::FsError>(&notification)) {
    log::error("watcher", "Watcher error: " + error->message);
    return;
  }
  const auto& event = std::get<platform::FsEvent>(notification);
  for (const fs::path& path : event.paths) {
    const std::string path_text = text::path_text(path);
    if (is_noise(path_text) || is_own_output(path_text, context.own)) continue;
    const std::optional<WatchEventKind> kind = classify(path_text, event.kind);
    if (!kind) continue;
    const std::lock_guard<std::mutex> guard(context.state->lock);
    if (!debounce_admits(*context.state, path, context.clock->now())) continue;
    // Held across the send: a full channel also delays the next debounce test.
    context.sender.send(WatchEvent{path, *kind});
  }
}

std::unique_ptr<platform::FsWatcher> start_watching(const fs::path& root, EventSender sender,
                                                    std::uint64_t debounce_ms,
                                                    const std::optional<fs::path>& knowledge_item,
                                                    const MonotonicClock& clock) {
  const fs::path canonical = with_context("Failed to watch project root", [&] {
    return fs::canonical(root);
  });
  OwnOutputs own{text::path_text(canonical), std::nullopt};
  if (knowledge_item && !knowledge_item->empty()) {
    std::error_code ec;
    const fs::path item = fs::weakly_canonical(*knowledge_item, ec);
    const std::string item_text = text::path_text(item);
    if (!ec && item_text != own.root && at_or_below(item_text, own.root)) {
      own.knowledge_item = item_text;
    }
  }
  auto context = std::make_shared<CallbackContext>(
      CallbackContext{std::make_shared<DebounceState>(debounce_ms), std::move(sender),
                      std::move(own), &clock});
  auto watcher = with_context("Failed to create watcher", [&] {
    return std::make_unique<platform::FsWatcher>(
        [context](const platform::FsNotification& note) { on_fs_event(*context, note); });
  });
  with_context("Failed to watch project root", [&] { watcher->watch_recursive(canonical); });
  return watcher;
}

void run_watcher_thread(fs::path root, EventSender sender, std::uint64_t debounce_ms,
                        std::optional<fs::path> knowledge_item) {
  std::unique_ptr<platform::FsWatcher> watcher;
  try {
    watcher = start_watching(root, std::move(sender), debounce_ms, knowledge_item);
  } catch (const std::exception& error) {
    console::err(one_line(error) + "\n");
    return;
  }
  std::error_code ec;
  const fs::path shown = fs::canonical(root, ec);
  log::info("watcher", "File watcher active on: " + text::path_text(ec ? root : shown));
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace korvel::watcher
