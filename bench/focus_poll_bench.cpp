// One focus tracker poll on a synthetic project: N indexed files on disk (each a file row plus
// two symbol rows), ranked and written to intent_log.json. The poll runs every 15 s beside the
// developer's work, so it should stay far below that on large projects.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "base/console.hpp"
#include "base/time.hpp"
#include "core/index/search.hpp"
#include "core/project/intent.hpp"

namespace {

namespace fs = std::filesystem;

fs::path make_project(int files) {
  const fs::path root = fs::temp_directory_path() /
                        ("korvel-focus-bench-" + std::to_string(::getpid()) + "-" +
                         std::to_string(files));
  fs::remove_all(root);
  fs::create_directories(root / ".korvel");
  auto db = korvel::search::bootstrap_local_index(root);
  db.exec("BEGIN");
  auto insert = [&](int id, const char* unit_type, const std::string& path) {
    db.prepare(
          "INSERT INTO memory_units (id, unit_type, file_path, content, created_at, updated_at) "
          "VALUES (?1, ?2, ?3, '', 't', 't')")
        .bind_all(std::to_string(id), unit_type, path)
        .run();
  };
  int id = 0;
  for (int i = 0; i < files; ++i) {
    const std::string path = "src/d" + std::to_string(i % 50) + "/f" + std::to_string(i) + ".py";
    fs::create_directories((root / path).parent_path());
    std::ofstream(root / path) << "x = " << i << "\n";
    insert(id++, "file", path);
    insert(id++, "function", path);
    insert(id++, "class", path);
  }
  db.exec("COMMIT");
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
