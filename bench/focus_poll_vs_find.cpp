// One focus poll of `session --track` on an indexed tree beside `find TREE -type f -newermt ...`,
// which stats the same files for the same question (what changed lately).
//
// Usage: focus_poll_vs_find TREE [ROUNDS]
//   TREE is a project that `power-up` has indexed (bench/focus_poll_vs_find.sh prepares a copy;
//   the poll rewrites TREE/.korvel/intent_log.json). Each round runs, in turn:
//     - the ranking alone (index read, one stat per indexed file, scores);
//     - the whole poll (ranking, the focus list written, its line printed);
//     - `find TREE -type f -newermt <15 minutes ago>` with the index folder left out.
//   Printed: p50 and p99 per way, and each ratio to find. Goal: the poll under 100 ms.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/console.hpp"
#include "base/time.hpp"
#include "core/index/local_index.hpp"
#include "core/project/intent.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

double ms_since(Steady::time_point start) {
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s TREE [ROUNDS]\n", argv[0]);
    return 2;
  }
  const fs::path tree = fs::absolute(argv[1]);
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  std::int64_t units = 0;
  {
    auto db = korvel::local_index::open_index_if_present(tree);
    if (!db) {
      std::fprintf(stderr, "no index in %s: run power-up on it first\n", tree.c_str());
      return 1;
    }
    units = korvel::local_index::count_units(*db);
  }
  const korvel::Clock& clock = korvel::system_clock();
  const std::string since =
      korvel::format_utc(clock.now() - std::chrono::minutes(15), "%Y-%m-%d %H:%M:%S UTC");

  std::vector<double> rank_ms, poll_ms, find_ms;
  std::size_t entries = 0, found = 0;
  for (int round = 0; round < rounds; ++round) {
    auto start = Steady::now();
    const auto ranked = korvel::intent::rank_focus_entries(tree, clock.now());
    rank_ms.push_back(ms_since(start));
    entries = ranked.size();

    korvel::console::StringOutput out;
    start = Steady::now();
    korvel::intent::poll_focus(tree, out, clock);
    poll_ms.push_back(ms_since(start));

    start = Steady::now();
    const auto find =
        korvel::platform::run_process({"find", tree.string(), "-path", (tree / ".korvel").string(),
                                       "-prune", "-o", "-type", "f", "-newermt", since, "-print"});
    find_ms.push_back(ms_since(start));
    if (find.exit_code != 0) {
      std::fprintf(stderr, "find failed: %s\n", find.err.c_str());
      return 1;
    }
    found = static_cast<std::size_t>(std::count(find.out.begin(), find.out.end(), '\n'));
  }

  std::size_t files = 0;
  for (auto it = fs::recursive_directory_iterator(tree); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->path().filename() == ".korvel") {
      it.disable_recursion_pending();
    } else if (it->is_regular_file()) {
      ++files;
    }
  }

  const double find_p50 = percentile(find_ms, 0.5), find_p99 = percentile(find_ms, 0.99);
  std::printf("focus poll vs find -newermt on %s: %zu files, %lld memory units, %d round(s)\n",
              tree.c_str(), files, static_cast<long long>(units), rounds);
  std::printf("last round: %zu focus entr(ies) ranked, %zu file(s) found changed since %s\n",
              entries, found, since.c_str());
  std::printf("%-34s%10s%10s%12s%12s  goal\n", "way", "p50 ms", "p99 ms", "p50 ratio", "p99 ratio");
  const auto row = [&](const char* name, const std::vector<double>& values, const char* goal) {
    const double p50 = percentile(values, 0.5), p99 = percentile(values, 0.99);
    std::printf("%-34s%10.2f%10.2f%11.2fx%11.2fx  %s\n", name, p50, p99, p50 / find_p50,
                p99 / find_p99, goal);
  };
  const std::string goal =
      std::string("< 100 ms: ") + (percentile(poll_ms, 0.99) < 100.0 ? "met" : "missed") + " (p99)";
  row("ranking alone", rank_ms, "");
  row("one focus poll", poll_ms, goal.c_str());
  row("find -type f -newermt (per call)", find_ms, "");
  return 0;
}
