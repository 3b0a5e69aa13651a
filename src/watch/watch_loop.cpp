#include "watch/watch_loop.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <exception>
#include <limits>
#include <string>
#include <thread>
#include <utility>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/style.hpp"
#include "base/text.hpp"
#include "core/index/indexer.hpp"
#include "core/index/search.hpp"
#include "core/project/git.hpp"
#include "core/project/utils.hpp"
#include "core/project/utils_files.hpp"
#include "platform/process.hpp"
#include "watch/brain_sync.hpp"
#include "watch/cloud_sync.hpp"

namespace korvel::watcher {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "watcher";

// The lock file's contents as a process id; none when it is not one.
std::optional<long> parse_pid(std::string_view contents) {
  const std::string_view digits = text::trim(contents);
  std::uint32_t pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    return std::nullopt;
  }
  return static_cast<long>(pid);
}

std::string read_fd(int fd) {
  std::string contents;
  char buffer[64];
  if (lseek(fd, 0, SEEK_SET) < 0) return contents;
  while (contents.size() < 4096) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    contents.append(buffer, static_cast<std::size_t>(got));
  }
  return contents;
}

[[noreturn]] void already_running(long pid) {
  throw ContextError("Watcher daemon is already running under PID: " + std::to_string(pid));
}

}  // namespace

std::string tweak_text(std::string_view relative, std::size_t symbols, std::size_t previous) {
  const std::string quoted = "`" + std::string(relative) + "`";
  if (symbols > previous) {
    return quoted + " — added " + std::to_string(symbols - previous) + " symbol(s)";
  }
  if (symbols < previous) {
    return quoted + " — removed " + std::to_string(previous - symbols) + " symbol(s)";
  }
  return quoted + " — modified (symbols unchanged)";
}

void append_to_ledger(std::vector<manifest::EvolutionEntry>& ledger,
                      manifest::EvolutionEntry entry) {
  ledger.push_back(std::move(entry));
  if (ledger.size() > kLedgerLimit) {
    ledger.erase(ledger.begin(),
                 ledger.begin() + static_cast<std::ptrdiff_t>(ledger.size() - kLedgerLimit));
  }
}

std::string relative_text(const fs::path& path, const fs::path& root) {
  auto at = path.begin();
  for (auto part = root.begin(); part != root.end(); ++part, ++at) {
    // A trailing separator of the root is an empty last component.
    if (part->empty() && std::next(part) == root.end()) break;
    if (at == path.end() || *at != *part) return text::path_text(path);
  }
  fs::path rest;
  for (; at != path.end(); ++at) rest /= *at;
  return text::path_text(rest.empty() ? path : rest);
}

WatcherLock::WatcherLock(const fs::path& korvel_dir) {
  const fs::path lock_path = korvel_dir / std::string(kLockFileName);
  fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd_ < 0) throw ContextError::from_errno(errno).context(text::path_text(lock_path));
  // Whoever holds the lock is a running watcher; it is released when that process ends.
  int locked = 0;
  do {
    locked = flock(fd_, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    const int error = errno;
    std::optional<long> holder = parse_pid(read_fd(fd_));
    // The holder takes the lock first and writes its id a moment later: give it that moment.
    for (int tries = 0; error == EWOULDBLOCK && !holder && tries < 50; ++tries) {
      ::usleep(10'000);
      holder = parse_pid(read_fd(fd_));
    }
    ::close(fd_);
    fd_ = -1;
    if (error == EWOULDBLOCK && holder) already_running(*holder);
    if (error == EWOULDBLOCK) throw ContextError("Watcher daemon is already running");
    throw ContextError::from_errno(error).context(text::path_text(lock_path));
  }
  const std::optional<long> recorded = parse_pid(read_fd(fd_));
  const long own = static_cast<long>(getpid());
  // An id beyond pid_t would wrap to a negative one, which kill() reads as a process group.
  const bool possible = recorded && *recorded > 0 &&
                        *recorded <= static_cast<long>(std::numeric_limits<pid_t>::max());
  if (possible && *recorded != own && platform::process_alive(*recorded)) {
    ::close(fd_);
    fd_ = -1;
    already_running(*recorded);
  }
  if (recorded) {
    log::warn(kTarget, "Stale watcher lock found for dead PID " + std::to_string(*recorded) +
                           ". Evicting lock.");
  }
  try {
    if (ftruncate(fd_, 0) != 0 || lseek(fd_, 0, SEEK_SET) < 0) {
      throw ContextError::from_errno(errno);
    }
    files::write_all(fd_, std::to_string(own));
  } catch (...) {
    ::close(fd_);
    fd_ = -1;
    throw;
  }
}

WatcherLock::~WatcherLock() {
  if (fd_ >= 0) ::close(fd_);
}

WatchSession::WatchSession(fs::path root, LoopContext context)
    : root_(std::move(root)),
      context_(std::move(context)),
      out_(context_.out != nullptr ? *context_.out : console::process_output()),
      clock_(context_.clock != nullptr ? *context_.clock : system_clock()),
      folders_(context_.folders ? *context_.folders : platform::resolve_user_folders()),
      channel_(channel::make_channel<WatchEvent>(kChannelCapacity)) {
  // 1. One watcher per project.
  lock_ = std::make_unique<WatcherLock>(utils::korvel_dir(root_));

  // 2. The settings of this run.
  manifest::KorvelManifest loaded;
  try {
    loaded = manifest::load(root_, clock_);
  } catch (const ContextError& error) {
    throw ContextError(error).context("Cannot start watcher: manifest not found");
  } catch (const std::exception& error) {
    throw ContextError::from_exception(error).context("Cannot start watcher: manifest not found");
  }
  config_ = loaded.config;

  // 3. The backup before anything changes.
  if (config_.auto_backup) {
    log::info(kTarget, "Auto-backup before watch start …");
    utils::backup_korvel_dir(root_, out_, clock_);
  }

  // 4.
  out_.out("  " + style::dimmed("cfg") + " Debounce: " +
           std::to_string(config_.watcher_debounce_ms) +
           "ms  |  Loop guard: " + std::to_string(config_.loop_guard_threshold) + "× in " +
           std::to_string(config_.loop_guard_window_sec) + "s\n");

  // 5. The watcher; a root that cannot be watched ends the start.
  std::optional<fs::path> knowledge_item;
  try {
    knowledge_item = brain_sync::knowledge_item_dir(folders_);
  } catch (const std::exception&) {
    knowledge_item.reset();
  }
  if (context_.start_watcher) {
    watcher_ = context_.start_watcher(root_, channel_.first, config_.watcher_debounce_ms,
                                      knowledge_item);
  } else {
    watcher_ = start_watching(root_, channel_.first, config_.watcher_debounce_ms,
                              knowledge_item);
  }
  log::info(kTarget, "File watcher active on: " + text::path_text(root_));

  // 6.
  guard_.emplace(config_.loop_guard_window_sec, config_.loop_guard_threshold, clock_);

  // 7.
  index_path_ = utils::local_index_path(root_);
  index_.emplace(search::bootstrap_local_index(root_));

  // 8.
  out_.out("\n  " + style::colored("👁", style::Color::Cyan) + " Watching for changes. Press " +
           style::bold("Ctrl-C") + " to stop.\n\n");

  // 9.
  brain_sync();
  out_.out("  Brain synced -- KORVEL_CONTEXT.md, CLAUDE.md, .cursorrules, KI updated\n");
}

WatchSession::~WatchSession() = default;

void WatchSession::brain_sync() { brain_sync::sync_agent_context_files(root_, folders_, clock_); }

void WatchSession::cloud_sync() {
  try {
    if (context_.cloud_sync) {
      context_.cloud_sync(root_, *index_);
    } else {
      cloud_sync::sync_ledger_delta_to_cloud(root_, *index_, cloud_sync::settings_from_env());
    }
  } catch (const std::exception& error) {
    log::warn(kTarget, "Cloud delta sync failed: " + one_line(error));
  }
}

void WatchSession::handle(const WatchEvent& event) {
  const std::uint32_t count = guard_->record_event(event.path);
  if (guard_->fires(count)) {
    toast::ToastBackend& toasts =
        context_.toasts != nullptr ? *context_.toasts : toast::desktop_backend();
    guard_->raise_alert(loop_guard::event_key(event.path), count, event.path, out_, toasts);
    const std::chrono::milliseconds pause(loop_guard::kAlertPause);
    if (context_.pause) {
      context_.pause(pause);
    } else {
      std::this_thread::sleep_for(pause);
    }
    return;
  }

  switch (event.kind) {
    case WatchEventKind::Removed:
      log::debug(kTarget, "Deleted: " + text::path_text(event.path));
      return;
    case WatchEventKind::HeadChanged:
      out_.out("  Git branch switched - run korvel restore for updated context\n");
      return;
    case WatchEventKind::GitCommit:
      out_.out("  New git commit detected\n");
      try {
        git::capture_head_commit(root_, *index_, out_, clock_);
      } catch (const std::exception& error) {
        log::error(kTarget, "Git index error: " + one_line(error));
      }
      brain_sync();
      out_.out("  Brain synced after commit -- all agents updated\n");
      cloud_sync();
      return;
    case WatchEventKind::Modified:
    case WatchEventKind::Created:
      try {
        file_pipeline(event.path);
      } catch (const std::exception& error) {
        log::error(kTarget,
                   "Error processing " + text::path_text(event.path) + ": " + one_line(error));
        return;
      }
      brain_sync();
      return;
  }
}

void WatchSession::file_pipeline(const fs::path& path) {
  const indexer::FileResult result = indexer::index_file(*index_, index_path_, root_, path);
  if (result.outcome == indexer::FileOutcome::Unchanged) {
    log::debug(kTarget, "Unchanged: " + text::path_text(path));
    return;
  }
  // Gone, a folder, unreadable, or not a source file: nothing to record.
  if (result.outcome != indexer::FileOutcome::Indexed) return;

  const std::string relative = relative_text(path, root_);
  out_.out("  " + style::colored("↺", style::Color::Cyan) + " " + style::bold(relative) + " (" +
           std::to_string(result.symbols) + " symbol(s))\n");

  manifest::EvolutionEntry entry{
      .timestamp = format_utc(clock_.now(), "%Y-%m-%d %H:%M UTC"),
      .file_path = relative,
      .tweak = tweak_text(relative, result.symbols, result.previous_symbols.value_or(0)),
      .reason = std::string(kPipelineReason)};
  try {
    manifest::update(
        root_,
        [&](manifest::KorvelManifest& manifest) {
          append_to_ledger(manifest.evolution_ledger, std::move(entry));
        },
        clock_);
  } catch (const std::exception& error) {
    // The change is indexed; without its ledger entry there is nothing new to sync.
    log::debug(kTarget, "Ledger not updated for " + relative + ": " + one_line(error));
    return;
  }
  cloud_sync();
}

void WatchSession::run() {
  for (;;) {
    std::optional<WatchEvent> event = channel_.second.receive();
    // The session keeps a sending end, so the channel never closes.
    if (event) handle(*event);
  }
}

void run_watch_loop(const fs::path& root, LoopContext context) {
  WatchSession session(root, std::move(context));
  session.run();
}

}  // namespace korvel::watcher
