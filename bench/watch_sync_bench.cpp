// The watcher's index step in-process, on an index of FILES files: one changed file brought up
// to date through indexer::sync_paths (what the watch loop runs per batch); then one batch of
// every file changed through sync_paths beside power-up's write of the same files
// (indexer::sync_tree of the walk). Prints the median, p99 and the ratio.
// Goal: the one-file step stays within a few milliseconds; the whole batch within 2x power-up's
// write. Asserts nothing.
//
// Usage: watch_sync_bench [FILES [CHANGES]]   (defaults 10000 and 200)

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/settings.hpp"
#include "core/index/indexer.hpp"
#include "core/index/local_index.hpp"
#include "core/paths/paths.hpp"
#include "platform/home.hpp"
#include "platform/walk.hpp"
#include "scratch.hpp"

namespace {

namespace fs = std::filesystem;
using BenchClock = std::chrono::steady_clock;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A Python module of about 1 KB, numbered `n`, in version `version`.
std::string module_text(int n, int version) {
  std::string text = "# module " + std::to_string(n) + " version " + std::to_string(version) +
                     "\n\nclass Handler" + std::to_string(n) + ":\n";
  for (int m = 0; m < 4; ++m) {
    text += "    def step_" + std::to_string(m) + "_v" + std::to_string(version) +
            "(self, request):\n        return request.get('k" + std::to_string(m) + "')\n\n";
  }
  text += "def helper_" + std::to_string(n) + "(items):\n    return [i * 2 for i in items]\n";
  return text;
}

double ms_since(BenchClock::time_point start) {
  return std::chrono::duration<double, std::milli>(BenchClock::now() - start).count();
}

double at(std::vector<double> ms, double q) {
  std::sort(ms.begin(), ms.end());
  return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * static_cast<double>(ms.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  using namespace korvel;
  const int files = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int changes = argc > 2 ? std::atoi(argv[2]) : 200;
  const fs::path root = fs::canonical(korvel::bench::make_scratch("watch-sync-bench"));
  fs::create_directories(root / ".korvel");
  std::vector<fs::path> paths;
  for (int n = 0; n < files; ++n) {
    paths.push_back(root / ("pkg" + std::to_string(n % 100)) /
                    ("mod_" + std::to_string(n) + ".py"));
    write(paths.back(), module_text(n, 0));
  }
  const fs::path db_path = paths::local_index_path(root);
  sqlite::Database db = local_index::bootstrap_local_index(root);
  const platform::UserFolders folders = platform::resolve_user_folders(read_settings());
  platform::WalkRules rules(root, {});
  const indexer::SyncOptions power_up{.log_target = "power_up"};
  indexer::sync_tree(db, db_path, root, indexer::indexable_files(root, folders).files, rules,
                     power_up);
  indexer::FileStamps stamps;

  std::vector<double> sync_ms;
  for (int i = 0; i < changes; ++i) {
    const int n = (i * 7919) % files;
    write(paths[n], module_text(n, 1 + i % 2));
    auto t0 = BenchClock::now();
    indexer::sync_paths(db, db_path, root, rules, {paths[n]}, {.stamps = &stamps});
    sync_ms.push_back(ms_since(t0));
  }

  // Every file changed at once: one batch of the watcher beside power-up's write of them all.
  for (int n = 0; n < files; ++n) write(paths[n], module_text(n, 3));
  auto t0 = BenchClock::now();
  const indexer::SyncReport batch =
      indexer::sync_paths(db, db_path, root, rules, paths, {.stamps = &stamps});
  const double batch_ms = ms_since(t0);
  for (int n = 0; n < files; ++n) write(paths[n], module_text(n, 4));
  t0 = BenchClock::now();
  indexer::sync_tree(db, db_path, root, paths, rules, power_up);
  const double power_up_ms = ms_since(t0);

  std::printf("index of %d files; %d one-file changes (machine may be shared)\n", files, changes);
  std::printf("%-46s%11s%11s\n", "", "median ms", "p99 ms");
  std::printf("%-46s%11.2f%11.2f\n", "sync_paths, one file (the watch loop now)", at(sync_ms, 0.5),
              at(sync_ms, 0.99));
  std::printf("%-46s%11.0f ms  (%zu files written)\n", "sync_paths, every file in one batch",
              batch_ms, batch.totals.files);
  std::printf("%-46s%11.0f ms\n", "sync_tree of the same files (power-up)", power_up_ms);
  std::printf("%-46s%10.2fx  goal <= 2x: %s\n", "ratio", batch_ms / power_up_ms,
              batch_ms <= 2 * power_up_ms ? "met" : "NOT met");
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
