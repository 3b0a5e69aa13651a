#include "core/index/indexer.hpp"

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "core/index/parser.hpp"
#include "core/index/search.hpp"
#include "platform/walk.hpp"

namespace korvel::indexer {

namespace {

// The path rules of one root, shared by the walk and the one-file step so both leave out the
// same files.
class PathRules {
 public:
  explicit PathRules(const fs::path& root)
      : root_bytes_(with_slash(root.native())), root_text_(with_slash(text::path_text(root))) {}

  // Why the regular file at `path` is not indexed; none when it is. A path outside the root is
  // judged whole.
  std::optional<FileOutcome> judge(const fs::path& path) const {
    const std::string shown = text::path_text(path);
    std::string_view relative = shown;
    if (relative.starts_with(root_text_)) relative.remove_prefix(root_text_.size());
    if (excluded_from_index(relative) || !parser::detect_language(path)) {
      return FileOutcome::Excluded;
    }
    std::string_view native = path.native();
    if (native.starts_with(root_bytes_)) native.remove_prefix(root_bytes_.size());
    if (!text::is_valid_utf8(native)) return FileOutcome::NotUtf8Path;
    return std::nullopt;
  }

 private:
  static std::string with_slash(std::string text) {
    if (!text.ends_with('/')) text += '/';
    return text;
  }

  std::string root_bytes_;
  std::string root_text_;
};

// The bytes of a source file, or none when it cannot be read (logged at debug level under
// `module`). The walk saw a regular file; the read takes nothing else (a link, FIFO or device
// swapped in since is refused, never waited on) and at most search::kMaxSourceBytes, beyond
// which the file counts as unreadable.
std::optional<std::string> read_source(const fs::path& path, std::string_view module) {
  try {
    return files::read_regular(path, search::kMaxSourceBytes, files::Links::refuse);
  } catch (const ContextError& error) {
    log::debug(module, "Cannot read " + text::path_text(path) + ": " + error.message());
    return std::nullopt;
  }
}

// The file's rows from its bytes: symbols parsed, then redacted and cut, so that the writer
// only writes.
search::PreparedFile prepare(const fs::path& path, const std::string& bytes, std::string hash) {
  std::vector<parser::ParsedSymbol> symbols = parser::parse_source(path, bytes);
  return search::prepare_file(path, hash, std::move(symbols), bytes);
}

// One file's rows, ready to write, or nothing when the file cannot be read. `failure` carries
// anything else that went wrong, for the consumer to rethrow.
struct ReadyFile {
  std::optional<search::PreparedFile> rows;
  std::exception_ptr failure;
};

ReadyFile read_and_prepare(const fs::path& path) {
  ReadyFile out;
  try {
    // The debug line has always named the power-up command, which is what runs the batch.
    if (std::optional<std::string> bytes = read_source(path, "power_up")) {
      out.rows = prepare(path, *bytes, sha256::hex(*bytes));
    }
  } catch (...) {
    out.failure = std::current_exception();
  }
  return out;
}

// What preparing a file of `size` bytes may hold in memory at once: its bytes, their redacted
// copy and, for a file the parser takes, its parse: the parse arena holds everything the
// runtime allocated for it, tree and scratch, until the walk ends (measured at about 20 times
// the text for a 1 MB script).
std::size_t preparing_cost(std::uintmax_t size) {
  constexpr std::size_t kPerFile = std::size_t{16} << 10;
  const std::size_t bytes = static_cast<std::size_t>(std::min<std::uintmax_t>(
      size, search::kMaxSourceBytes));
  return kPerFile + bytes * (bytes <= parser::kMaxParsedBytes ? 24 : 2);
}

// What a prepared file holds until the writer takes it.
std::size_t prepared_cost(const ReadyFile& file) {
  std::size_t bytes = sizeof(ReadyFile);
  if (!file.rows) return bytes;
  bytes += file.rows->content.size() + file.rows->file_path.size() +
           file.rows->row_ids.size() * (sizeof(std::string) + 36);
  for (const parser::ParsedSymbol& symbol : file.rows->symbols) {
    bytes += sizeof(symbol) + symbol.name.size() + symbol.signature.size() +
             symbol.doc_comment.size() + symbol.language.size();
  }
  return bytes;
}

// Prepares files on `workers` threads and hands them out in the order given, never more than
// `window` files ahead of the consumer and, by estimate, never more than `budget_bytes` in
// memory: a worker starts a file only when its cost fits beside what is being prepared and
// waiting, or when it is the file the consumer needs next (so one file larger than the budget
// still passes, alone ahead of the others). The destructor stops the workers after the file
// each is on.
class ParallelPreparer {
 public:
  ParallelPreparer(const std::vector<fs::path>& paths, const BatchOptions& options)
      : paths_(paths),
        window_(std::max<std::size_t>(options.window, 1)),
        budget_(options.budget_bytes),
        slots_(window_) {
    const std::size_t count = std::min(std::max<std::size_t>(options.workers, 1),
                                       std::max<std::size_t>(paths.size(), 1));
    try {
      for (std::size_t i = 0; i < count; ++i) workers_.emplace_back([this] { work(); });
    } catch (...) {
      stop_and_join();
      throw;
    }
  }

  ~ParallelPreparer() { stop_and_join(); }

  ParallelPreparer(const ParallelPreparer&) = delete;
  ParallelPreparer& operator=(const ParallelPreparer&) = delete;

  // The next file in order; call once per path.
  ReadyFile take() {
    std::unique_lock lock(mutex_);
    Slot& slot = slots_[taken_ % window_];
    ready_.wait(lock, [&] { return slot.ready; });
    ReadyFile out = std::move(slot.file);
    slot.ready = false;
    in_flight_ -= slot.cost;
    slot.cost = 0;
    ++taken_;
    lock.unlock();
    room_.notify_all();
    return out;
  }

 private:
  struct Slot {
    ReadyFile file;
    std::size_t cost = 0;  // counted in in_flight_ from the claim until the consumer takes it
    bool ready = false;
  };

  void stop_and_join() {
    {
      const std::lock_guard lock(mutex_);
      stop_ = true;
    }
    room_.notify_all();
    for (std::thread& worker : workers_) worker.join();
  }

  void work() {
    std::size_t index = 0;
    std::size_t cost = 0;  // of the file `index` when claimed and not yet admitted
    bool claimed = false;
    while (true) {
      {
        std::unique_lock lock(mutex_);
        if (!claimed) {
          room_.wait(lock,
                     [&] { return stop_ || next_ >= paths_.size() || next_ < taken_ + window_; });
          if (stop_ || next_ >= paths_.size()) return;
          index = next_++;
          claimed = true;
          // The size is looked up without the lock; the admission below waits with it.
          lock.unlock();
          std::error_code ignored;
          const std::uintmax_t size = fs::file_size(paths_[index], ignored);
          cost = preparing_cost(size == static_cast<std::uintmax_t>(-1) ? 0 : size);
          lock.lock();
        }
        room_.wait(lock,
                   [&] { return stop_ || index == taken_ || in_flight_ + cost <= budget_; });
        if (stop_) return;
        in_flight_ += cost;
        slots_[index % window_].cost = cost;
      }
      claimed = false;
      ReadyFile file = read_and_prepare(paths_[index]);
      const std::size_t kept = prepared_cost(file);
      {
        const std::lock_guard lock(mutex_);
        Slot& slot = slots_[index % window_];
        slot.file = std::move(file);
        in_flight_ = in_flight_ - slot.cost + kept;
        slot.cost = kept;
        slot.ready = true;
      }
      // Every waiter of `ready_` is the consumer, which waits for one slot only; the workers
      // waiting for room may now fit.
      ready_.notify_one();
      if (kept < cost) room_.notify_all();
    }
  }

  const std::vector<fs::path>& paths_;
  const std::size_t window_;
  const std::size_t budget_;  // bytes, by estimate
  std::vector<Slot> slots_;
  std::mutex mutex_;
  std::condition_variable ready_;  // a slot was filled
  std::condition_variable room_;   // the consumer took a file, or stop
  std::size_t next_ = 0;           // next path to claim
  std::size_t taken_ = 0;          // files handed to the consumer
  std::size_t in_flight_ = 0;      // estimated bytes of files being prepared or waiting
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

template <typename Step>
auto writing(const fs::path& db_path, Step&& step) {
  return with_context("Failed to write local index: " + text::path_text(db_path),
                      std::forward<Step>(step));
}

struct Stored {
  std::string hash;
  std::size_t symbols = 0;
};

// The hash and symbol row count stored for `file_path`; none when it has no rows or the
// look-up fails (warning logged: the caller then rewrites the rows, which loses nothing).
std::optional<Stored> stored_rows(sqlite::Database& db, const std::string& file_path) {
  try {
    const std::optional<search::StoredFile> stored = search::find_stored_file(db, file_path);
    if (!stored) return std::nullopt;
    return Stored{.hash = stored->hash,
                  .symbols = stored->rows > 0 ? static_cast<std::size_t>(stored->rows - 1) : 0};
  } catch (const ContextError& error) {
    log::warn("indexer", "Cannot read the stored rows of " + file_path + ": " + error.one_line());
    return std::nullopt;
  }
}

}  // namespace

std::size_t default_workers() {
  // The processors this process may run on (taskset, cgroup cpusets), not all the machine has:
  // more parsers than processors only switch between each other and grow the heap.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
    return std::max(1, CPU_COUNT(&allowed));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

bool excluded_from_index(std::string_view relative) {
  if (relative.ends_with(".tmp")) return true;
  if (relative.find(".korvel") != std::string_view::npos) return true;
  if (relative.find(".git") != std::string_view::npos) return true;
  for (std::size_t start = 0, slash; (slash = relative.find('/', start)) != std::string_view::npos;
       start = slash + 1) {
    if (relative.substr(start, slash - start) == "target") return true;
  }
  return false;
}

namespace {

// The walk behind indexable_files, primary_language and survey; each gives what it was asked.
Survey walk_tree(const fs::path& root, bool want_files, bool want_language) {
  const PathRules rules(root);
  Survey out;
  std::map<std::string, std::size_t> counts;
  platform::walk(root, [&](const platform::WalkEntry& entry) {
    std::optional<std::string> language;
    if (want_language || entry.is_file) language = parser::detect_language(entry.path);
    if (want_language && language) ++counts[*language];
    if (!want_files || !entry.is_file || !language) return;
    const std::optional<FileOutcome> left_out = rules.judge(entry.path);
    if (!left_out) {
      out.indexable.files.push_back(entry.path);
    } else if (*left_out == FileOutcome::NotUtf8Path) {
      out.indexable.skipped.push_back(entry.path);
    }
  });
  out.primary_language = "unknown";
  std::size_t best_count = 0;
  for (const auto& [language, count] : counts) {
    if (count > best_count) {
      out.primary_language = language;
      best_count = count;
    }
  }
  return out;
}

}  // namespace

IndexableFiles indexable_files(const fs::path& root) {
  return walk_tree(root, /*want_files=*/true, /*want_language=*/false).indexable;
}

std::string primary_language(const fs::path& root) {
  return walk_tree(root, /*want_files=*/false, /*want_language=*/true).primary_language;
}

Survey survey(const fs::path& root) {
  return walk_tree(root, /*want_files=*/true, /*want_language=*/true);
}

Totals index_files(sqlite::Database& db, const fs::path& db_path,
                   const std::vector<fs::path>& paths, const BatchOptions& options) {
  Totals totals;
  ParallelPreparer preparer(paths, options);
  search::BatchWriter batch = writing(db_path, [&] { return search::BatchWriter(db); });
  for (std::size_t i = 0; i < paths.size(); ++i) {
    ReadyFile file = preparer.take();
    if (file.failure) std::rethrow_exception(file.failure);
    if (!file.rows) continue;
    writing(db_path, [&] { batch.add(*file.rows); });
    totals.symbols += file.rows->symbols.size();
    ++totals.files;
  }
  writing(db_path, [&] { batch.finish(); });
  return totals;
}

FileResult index_file(sqlite::Database& db, const fs::path& db_path, const fs::path& root,
                      const fs::path& path) {
  FileResult result;
  if (const std::optional<FileOutcome> left_out = PathRules(root).judge(path)) {
    result.outcome = *left_out;
    return result;
  }
  const std::optional<std::string> bytes = read_source(path, "indexer");
  if (!bytes) {
    result.outcome = FileOutcome::Unreadable;
    return result;
  }
  std::string hash = sha256::hex(*bytes);
  const std::optional<Stored> stored = stored_rows(db, text::path_text(path));
  if (stored) result.previous_symbols = stored->symbols;
  if (stored && stored->hash == hash) {
    result.outcome = FileOutcome::Unchanged;
    result.symbols = stored->symbols;
    return result;
  }
  // The prepared rows rather than search::upsert_file: that one reads the file again for its
  // content, which could then come from a newer version than the hash and symbols. The
  // triggers update the full-text index for this file alone; a rebuild would cost the whole
  // index on every change the watcher sees.
  const search::PreparedFile rows = prepare(path, *bytes, std::move(hash));
  writing(db_path, [&] { search::replace_file_rows(db, rows); });
  result.outcome = FileOutcome::Indexed;
  result.symbols = rows.symbols.size();
  return result;
}

}  // namespace korvel::indexer
