#include "agent/served_index.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/paths/paths.hpp"

namespace korvel::served_index {

namespace {

// Handles kept per root, and roots kept: a server serves one root; tests visit many.
constexpr std::size_t kMaxIdleReaders = 4;
constexpr std::size_t kMaxRoots = 4;

// The file a handle reads. While the handle is open its descriptor holds the inode, so another
// file at the path never shows the same pair.
struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const Identity&, const Identity&) = default;
};

struct Pooled {
  std::unique_ptr<local_index::IndexReader> reader;
  Identity identity;
};

struct Slot {
  std::string key;
  std::vector<Pooled> idle;
};

// A handle whose file is no longer at the path must not checkpoint on close: the log beside
// the path may belong to another database by now.
void close_detached(std::vector<Pooled>& readers) {
  for (Pooled& pooled : readers) pooled.reader->skip_checkpoint_on_close();
  readers.clear();
}

class Cache {
 public:
  // An idle handle on `identity`, if any; handles on other files are closed.
  std::unique_ptr<local_index::IndexReader> take(const std::string& key, const Identity& identity) {
    std::vector<Pooled> stale;
    std::unique_ptr<local_index::IndexReader> found;
    {
      std::lock_guard lock(mutex_);
      Slot& slot = slot_for(key);
      for (Pooled& pooled : slot.idle) {
        if (pooled.identity == identity) continue;
        stale.push_back(std::move(pooled));
      }
      std::erase_if(slot.idle, [](const Pooled& pooled) { return pooled.reader == nullptr; });
      if (!slot.idle.empty()) {
        found = std::move(slot.idle.back().reader);
        slot.idle.pop_back();
      }
    }
    close_detached(stale);
    return found;
  }

  void give_back(const std::string& key, const Identity& identity,
                 std::unique_ptr<local_index::IndexReader> reader) {
    std::lock_guard lock(mutex_);
    Slot& slot = slot_for(key);
    if (slot.idle.size() < kMaxIdleReaders) slot.idle.push_back({std::move(reader), identity});
  }

  // The index is gone from the path: every handle of the root is closed.
  void forget(const std::string& key) {
    std::vector<Pooled> stale;
    {
      std::lock_guard lock(mutex_);
      for (auto it = slots_.begin(); it != slots_.end(); ++it) {
        if (it->key != key) continue;
        stale = std::move(it->idle);
        slots_.erase(it);
        break;
      }
    }
    close_detached(stale);
  }

 private:
  // The slot of `key`, moved to the front; the least recently used root beyond kMaxRoots goes.
  Slot& slot_for(const std::string& key) {
    auto it = std::find_if(slots_.begin(), slots_.end(),
                           [&](const Slot& slot) { return slot.key == key; });
    if (it == slots_.end()) {
      slots_.push_front(Slot{key, {}});
      if (slots_.size() > kMaxRoots) slots_.pop_back();
    } else {
      slots_.splice(slots_.begin(), slots_, it);
    }
    return slots_.front();
  }

  std::mutex mutex_;
  std::list<Slot> slots_;  // most recently used first
};

Cache& cache() {
  static Cache instance;
  return instance;
}

// Ends the snapshot on every path out of a read.
class Snapshot {
 public:
  explicit Snapshot(local_index::IndexReader& reader) : reader_(reader) {}
  ~Snapshot() { reader_.end_read(); }
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

 private:
  local_index::IndexReader& reader_;
};

std::unique_ptr<local_index::IndexReader> open_fresh(const fs::path& root) {
  std::optional<sqlite::Database> db = local_index::open_index_if_present(root);
  if (!db) return nullptr;
  return std::make_unique<local_index::IndexReader>(std::move(*db));
}

}  // namespace

std::optional<std::string> read(const fs::path& root,
                                const std::function<std::string(local_index::IndexReader&)>& read) {
  const std::string key = root.native();
  struct stat status {};
  if (::stat(paths::local_index_path(root).c_str(), &status) != 0) {
    cache().forget(key);
    return std::nullopt;
  }
  const Identity identity{status.st_dev, status.st_ino};

  std::unique_ptr<local_index::IndexReader> reader = cache().take(key, identity);
  bool kept = reader != nullptr;
  if (kept) {
    // A kept handle serves only the data version it last saw; a commit by another connection
    // (a watcher, a power-up, a schema change) sends this call to a fresh handle.
    bool reuse = false;
    try {
      reuse = !reader->begin_read();
    } catch (const std::exception&) {
      reuse = false;
    }
    if (!reuse) {
      reader->end_read();
      reader.reset();
      kept = false;
    }
  }
  if (!kept) {
    reader = open_fresh(root);
    if (!reader) return std::nullopt;
  }
  std::string text;
  std::exception_ptr failure;
  try {
    Snapshot snapshot(*reader);
    if (!kept) reader->begin_read();
    text = read(*reader);
  } catch (...) {
    // A failing statement (a malformed full-text query) leaves the handle as good as before.
    failure = std::current_exception();
  }
  if (reader->usable()) cache().give_back(key, identity, std::move(reader));
  if (failure) std::rethrow_exception(failure);
  return text;
}

}  // namespace korvel::served_index
