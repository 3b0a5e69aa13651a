// `search` on an indexed tree beside `grep -rn` for the same word on the same tree.
//
// Usage: search_vs_grep TREE [ROUNDS] [WORD...]
//   TREE is a project that `power-up` has indexed (bench/search_vs_grep.sh prepares one).
//   Each round runs every word once through each of:
//     - the query on an open index (the full-text search, one-shot form);
//     - opening the index alone, as the arm does (open, journal mode and schema checks), closed
//       again at once;
//     - the whole `search WORD` arm in-process (opens the index, queries, prints the hits);
//     - `grep -rn WORD TREE` (index and configuration folders left out), output read fully.
//   Printed: the matches of each word, p50 and p99 per way, and each ratio to grep. Goal: the
//   in-process search under 1 ms per query.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/console.hpp"
#include "base/time.hpp"
#include "cli/commands/search.hpp"
#include "core/index/local_index.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using korvel::cli::commands::LineSource;

struct NoLines final : LineSource {
  std::optional<std::string> next_line() override { return std::nullopt; }
};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s TREE [ROUNDS] [WORD...]\n", argv[0]);
    return 2;
  }
  const fs::path tree = fs::absolute(argv[1]);
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  std::vector<std::string> words;
  for (int i = 3; i < argc; ++i) words.emplace_back(argv[i]);
  if (words.empty()) words = {"parse", "request", "buffer", "token", "config"};

  auto db = korvel::local_index::open_index_if_present(tree);
  if (!db) {
    std::fprintf(stderr, "no index in %s: run power-up on it first\n", tree.c_str());
    return 1;
  }
  const auto units = korvel::local_index::count_units(*db);

  const korvel::Clock& clock = korvel::system_clock();
  const korvel::MonotonicClock& steady = korvel::steady_clock();
  const korvel::cli::Env env{
      .cwd = tree,
      .cwd_error = {},
      .folders = {.home = tree, .config = std::nullopt, .knowledge = std::nullopt},
      .clock = clock,
      .steady_clock = steady};

  // Every match of each word, through the query the product runs with no practical limit.
  std::vector<std::size_t> matches;
  for (const std::string& word : words) {
    matches.push_back(korvel::local_index::full_text_search(
                          *db, word, korvel::local_index::QueryForm::OneShot, 1'000'000)
                          .size());
  }

  std::vector<double> query_ms, open_ms, arm_ms, grep_ms;
  std::size_t hits = 0, grep_lines = 0;
  for (int round = 0; round < rounds; ++round) {
    for (const std::string& word : words) {
      auto start = Clock::now();
      const auto found = korvel::local_index::full_text_search(
          *db, word, korvel::local_index::QueryForm::OneShot, 20);
      query_ms.push_back(ms_since(start));
      if (round == 0) hits += found.size();

      start = Clock::now();
      {
        auto opened = korvel::local_index::open_index_if_present(tree);
        if (!opened) {
          std::fprintf(stderr, "the index of %s went away\n", tree.c_str());
          return 1;
        }
      }
      open_ms.push_back(ms_since(start));

      korvel::console::StringOutput out;
      NoLines input;
      start = Clock::now();
      korvel::cli::commands::run_search(
          {.query = word, .global = false, .limit = 20, .interactive = false}, out, env, input);
      arm_ms.push_back(ms_since(start));

      start = Clock::now();
      const auto grep = korvel::platform::run_process(
          {"grep", "-rn", "--exclude-dir=.korvel", "--exclude=Korvel.toml", word, tree.string()});
      grep_ms.push_back(ms_since(start));
      if (grep.exit_code > 1) {
        std::fprintf(stderr, "grep failed: %s\n", grep.err.c_str());
        return 1;
      }
      if (round == 0)
        grep_lines += static_cast<std::size_t>(std::count(grep.out.begin(), grep.out.end(), '\n'));
    }
  }

  const double grep_p50 = percentile(grep_ms, 0.5), grep_p99 = percentile(grep_ms, 0.99);
  std::printf("search vs grep -rn on %s: %lld memory units, %zu word(s) x %d round(s)\n",
              tree.c_str(), static_cast<long long>(units), words.size(), rounds);
  std::printf("first round: %zu search hit(s) (20 per word at most), %zu grep line(s)\n", hits,
              grep_lines);
  std::printf("matches per word:");
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::printf(" %s %zu", words[i].c_str(), matches[i]);
  }
  std::printf("\n");
  std::printf("%-34s%10s%10s%12s%12s  goal\n", "way", "p50 ms", "p99 ms", "p50 ratio", "p99 ratio");
  const auto row = [&](const char* name, const std::vector<double>& values, const char* goal) {
    const double p50 = percentile(values, 0.5), p99 = percentile(values, 0.99);
    std::printf("%-34s%10.3f%10.3f%11.4fx%11.4fx  %s\n", name, p50, p99, p50 / grep_p50,
                p99 / grep_p99, goal);
  };
  const std::string goal =
      std::string("< 1 ms: ") + (percentile(arm_ms, 0.5) < 1.0 ? "met" : "missed") + " (p50)";
  row("query on an open index", query_ms, "");
  row("opening the index alone", open_ms, "");
  row("search arm in-process", arm_ms, goal.c_str());
  row("grep -rn (per call)", grep_ms, "");
  return 0;
}
