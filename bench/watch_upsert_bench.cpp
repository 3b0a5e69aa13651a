// The watcher's path: one changed file's rows replaced in an index of 10,000 files
// (indexer::sync_paths of the one path, as the watch loop runs it: read, hash, parse, redact,
// write). Prints the median, the 90th and the 99th percentile of the step. Goal: median and
// p99 < 5 ms. Asserts nothing.
//
// Usage: watch_upsert_bench [FILES [CHANGES]]   (defaults 10000 and 300)
// The index lives in a temporary folder (removed at the end), in the write-ahead log as the
// commands keep it; every change alternates the file between two versions, so each call writes.
// Each step is a committed transaction with SQLite's default durability (the log is synced on
// every commit, and every thousand pages or so a commit also checkpoints): on a busy disk those
// syncs, not the rows, make the slow tail.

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

// A Python module of about 2 KB with a class, methods and functions, numbered `n`, in one of
// two versions.
std::string module_text(int n, int version) {
  std::string text = "# module " + std::to_string(n) + " version " + std::to_string(version) +
                     "\n\"\"\"Handles request parsing and session state.\"\"\"\n\n";
  text += "class Handler" + std::to_string(n) + ":\n";
  for (int m = 0; m < 6; ++m) {
    text += "    # step " + std::to_string(m) + " of the handler\n";
    text += "    def step_" + std::to_string(m) + "_v" + std::to_string(version) +
            "(self, request, session):\n        value = request.get('k" + std::to_string(m) +
            "')\n        return session.update(value)\n\n";
  }
  for (int f = 0; f < 4; ++f) {
    text += "def helper_" + std::to_string(n) + "_" + std::to_string(f) +
            "(items):\n    return [item * 2 for item in items if item]\n\n";
  }
  return text;
}

struct Figures {
  double median_ms = 0;
  double p90_ms = 0;
  double p99_ms = 0;
};

Figures figures(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) {
    return ms[std::min(ms.size() - 1,
                       static_cast<std::size_t>(q * static_cast<double>(ms.size())))];
  };
  return {at(0.5), at(0.9), at(0.99)};
}

}  // namespace

int main(int argc, char** argv) {
  using namespace korvel;
  const int files = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int changes = argc > 2 ? std::atoi(argv[2]) : 300;
  const fs::path root = fs::canonical(korvel::bench::make_scratch("watch-upsert-bench"));
  fs::create_directories(root / ".korvel");
  std::vector<fs::path> paths;
  for (int n = 0; n < files; ++n) {
    paths.push_back(root / ("pkg" + std::to_string(n % 50)) / ("mod_" + std::to_string(n) + ".py"));
    write(paths.back(), module_text(n, 0));
  }
  const fs::path db_path = paths::local_index_path(root);
  sqlite::Database db = local_index::bootstrap_local_index(root);
  const platform::UserFolders folders = platform::resolve_user_folders(read_settings());
  const auto start = BenchClock::now();
  const indexer::Totals totals =
      indexer::sync_files(db, db_path, indexer::indexable_files(root, folders).files, {}).totals;
  std::printf("index of %zu files, %zu symbols built in %.2f s\n", totals.files, totals.symbols,
              std::chrono::duration<double>(BenchClock::now() - start).count());

  // The file changed each time is spread over the tree.
  const auto changed = [&](int i) { return (i * 7919) % files; };

  platform::WalkRules rules(root, folders);
  indexer::FileStamps stamps;
  std::vector<double> step_ms;
  for (int i = 0; i < changes; ++i) {
    const int n = changed(i);
    write(paths[n], module_text(n, 1 + i % 2));
    const auto t0 = BenchClock::now();
    const indexer::SyncReport report =
        indexer::sync_paths(db, db_path, root, rules, {paths[n]}, {.stamps = &stamps});
    step_ms.push_back(std::chrono::duration<double, std::milli>(BenchClock::now() - t0).count());
    if (report.files.size() != 1 || report.files[0].outcome != indexer::FileOutcome::Indexed) {
      std::fprintf(stderr, "change %d was not indexed\n", i);
      return 1;
    }
  }

  const Figures step = figures(step_ms);
  std::printf("one changed file of %d, %zu changes (machine may be shared)\n", files,
              step_ms.size());
  std::printf("%-40s%11s%11s%11s\n", "", "median ms", "p90 ms", "p99 ms");
  std::printf("%-40s%11.2f%11.2f%11.2f  goal < 5 ms: median %s, p99 %s\n",
              "sync_paths, one file (the watch loop)", step.median_ms, step.p90_ms, step.p99_ms,
              step.median_ms < 5.0 ? "met" : "missed", step.p99_ms < 5.0 ? "met" : "missed");
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
