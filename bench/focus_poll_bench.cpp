// One focus tracker poll on a synthetic project: N indexed files on disk (each a file row plus
// a function's and a class's rows), ranked and written to intent_log.json. The poll runs every 15 s
// beside the developer's work, so it should stay far below that on large projects.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <unistd.h>

#include "base/console.hpp"
#include "base/time.hpp"
#include "core/index/indexer.hpp"
#include "core/index/local_index.hpp"
#include "core/paths/paths.hpp"
#include "core/project/intent.hpp"
#include "scratch.hpp"

namespace {

namespace fs = std::filesystem;

// A project of `files` Python files, each with a function and a class, indexed by the write
// path power-up and the watcher use.
fs::path make_project(int files) {
  const fs::path root = korvel::bench::make_scratch("korvel-focus-bench-" + std::to_string(files));
  fs::create_directories(root / ".korvel");
  auto db = korvel::local_index::bootstrap_local_index(root);
  std::vector<fs::path> paths;
  for (int i = 0; i < files; ++i) {
    const fs::path path =
        root / ("src/d" + std::to_string(i % 50)) / ("f" + std::to_string(i) + ".py");
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "def f" << i << "():\n    return " << i << "\n\n\nclass C" << i
                        << ":\n    pass\n";
    paths.push_back(path);
  }
  korvel::indexer::sync_files(db, korvel::paths::local_index_path(root), paths, {});
  return root;
}

void BM_FocusPoll(benchmark::State& state) {
  const fs::path root = make_project(static_cast<int>(state.range(0)));
  korvel::console::StringOutput out;
  for (auto _ : state) {
    korvel::intent::poll_focus(root, out, korvel::system_clock());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  fs::remove_all(root);
}
BENCHMARK(BM_FocusPoll)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
