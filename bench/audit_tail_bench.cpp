// `ai-korvel audit --tail 10` beside `tail -n 10` on the same 100,000-entry audit log, in the
// same run: wall time (median and fastest of RUNS interleaved runs of each, started with
// posix_spawn and reaped with wait4, output to /dev/null) and peak resident size, with the ratio.
// The goal is the tail within 10x of `tail -n`.
//
// Usage: audit_tail_bench [BIN [ENTRIES [RUNS]]]
//   BIN      the binary (default: ai-korvel in the folder above this program's, the build tree)
//   ENTRIES  entries in the log (default 100000), written by the append the server uses
//   RUNS     timed runs of each command (default 30)
// The log lives under a temporary HOME, removed at the end.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "core/user/audit.hpp"
#include "platform/home.hpp"
#include "scratch.hpp"

namespace {

namespace fs = std::filesystem;
using namespace korvel;

// Outcome of one spawned command: wall time from spawn to reap, peak resident size from wait4's
// ru_maxrss (kilobytes on Linux), and status, which is the exit code, 128 plus the signal number
// when the child was killed, or -1 when the spawn itself failed.
struct Run {
  double wall_ms = 0;
  long peak_rss_kib = 0;
  int status = 0;
};

// Runs `argv` with `env`, its standard output to `out` (and standard error to /dev/null).
Run spawn_once(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const fs::path& out) {
  // posix_spawn wants null-terminated char* arrays, so these point into the caller's strings,
  // which outlive the call; the const_cast is needed only for the signature.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Truncating on open leaves the checked run's file holding only that run's output.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The clock starts before posix_spawn, so each figure includes process creation and exec, not
  // only the child's own work.
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  Run run;
  // posix_spawn does not search PATH, so args[0] must be a usable path; both commands here are
  // absolute. A failed spawn leaves wall_ms at 0.
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    run.status = -1;
    return run;
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  run.wall_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  posix_spawn_file_actions_destroy(&actions);
  run.peak_rss_kib = usage.ru_maxrss;
  // A child killed by SIGKILL (9) reports 137, as a shell would.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

struct Figures {
  double median_ms = 0;
  double fastest_ms = 0;
  long peak_rss_kib = 0;
};

// Taken by value so sorting leaves the caller's vector alone. Median is the upper middle: 30 runs
// give index 15. The runs must not be empty, which parse_count ensures for RUNS. Peak RSS is the
// largest of all runs, not a median.
Figures figures_of(std::vector<Run> runs) {
  std::sort(runs.begin(), runs.end(),
            [](const Run& a, const Run& b) { return a.wall_ms < b.wall_ms; });
  Figures figures{.median_ms = runs[runs.size() / 2].wall_ms, .fastest_ms = runs.front().wall_ms};
  for (const Run& run : runs)
    figures.peak_rss_kib = std::max(figures.peak_rss_kib, run.peak_rss_kib);
  return figures;
}

// The whole text must be a decimal number above zero: "10x", "", "-1" and "0" are rejected, and a
// value too large for 64 bits fails as out of range.
bool parse_count(const char* text, std::uint64_t& value) {
  const std::string_view view(text);
  const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
  return error == std::errc() && end == view.data() + view.size() && value > 0;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Search resumes one byte after each match, so overlapping matches would each count.
std::size_t count_of(std::string_view text, std::string_view what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos;
       at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 4) {
    std::fprintf(stderr, "usage: audit_tail_bench [BIN [ENTRIES [RUNS]]]\n");
    return 2;
  }
  // Default binary two levels up: /x/build/bench/audit_tail_bench gives /x/build/ai-korvel.
  const fs::path self = fs::absolute(fs::path(argv[0]));
  const fs::path bin =
      argc > 1 ? fs::absolute(fs::path(argv[1])) : self.parent_path().parent_path() / "ai-korvel";
  std::uint64_t entries = 100000;
  std::uint64_t runs = 30;
  // Each count is parsed only when given; otherwise its default stands.
  if ((argc > 2 && !parse_count(argv[2], entries)) || (argc > 3 && !parse_count(argv[3], runs))) {
    std::fprintf(stderr, "ENTRIES and RUNS must be positive integers\n");
    return 2;
  }
  // Checked before any scratch folder or log exists, so these early returns leave nothing behind.
  if (::access(bin.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "no binary at %s: build it first or name it\n", bin.c_str());
    return 1;
  }
  const fs::path tail_program = "/usr/bin/tail";
  if (::access(tail_program.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "%s not found\n", tail_program.c_str());
    return 1;
  }

  // Every return from here on removes `work`.
  const fs::path work = bench::make_scratch("korvel-audit-tail");
  fs::create_directories(work / "home");
  platform::UserFolders folders;
  folders.home = work / "home";
  folders.config = work / "config";
  folders.knowledge = work / "ki";
  const fs::path log = audit::audit_log_path(folders);
  // Each entry goes through append_entry one by one. Tools alternate (even n is search_symbols),
  // and the queries and paths cycle through 997 and 131 values.
  for (std::uint64_t n = 0; n < entries; ++n) {
    const json::Value params =
        json::parse(R"({"limit":20,"query":"symbol_)" + std::to_string(n % 997) +
                    R"(","scope":{"kind":"project","path":"src/module_)" + std::to_string(n % 131) +
                    R"(.rs"}})");
    audit::append_entry(n % 2 == 0 ? "search_symbols" : "get_file_content", params, 200 + n % 5000,
                        n % 40, "/home/dev/project-" + std::to_string(n % 7), folders);
  }

  // The children get only these variables, so the binary resolves the same folders as `folders`
  // and prints without colour; tail gets the same environment.
  const std::vector<std::string> env = {
      "HOME=" + folders.home->string(), "XDG_CONFIG_HOME=" + folders.config->string(),
      "ANTIGRAVITY_KI_DIR=" + folders.knowledge->string(), "NO_COLOR=1", "PATH=/usr/bin:/bin"};
  // Our command finds the log through HOME; tail is handed its path.
  const std::vector<std::string> ours = {bin.string(), "audit", "--tail", "10"};
  const std::vector<std::string> peer = {tail_program.string(), "-n", "10", log.string()};

  // One checked run of each first: the listing shows the 10 newest entries.
  const fs::path out = work / "out.txt";
  const Run checked = spawn_once(ours, env, out);
  const std::string listing = read_all(out);
  // Rows are found by tool name with two spaces before and one after; both tools are counted
  // because the newest entries alternate. With ENTRIES 3, 3 rows are expected.
  const std::size_t rows =
      count_of(listing, "  search_symbols ") + count_of(listing, "  get_file_content ");
  // Only tail's status is checked; its output overwrites out.txt after the listing was read.
  if (checked.status != 0 || rows != std::min<std::uint64_t>(entries, 10) ||
      spawn_once(peer, env, out).status != 0) {
    std::fprintf(stderr, "a checked run failed (exit %d, %zu rows):\n%s", checked.status, rows,
                 listing.c_str());
    fs::remove_all(work);
    return 1;
  }

  std::vector<Run> our_runs, peer_runs;
  // Alternating the two commands in each round makes slow drift in load or caching affect both
  // alike rather than one batch.
  for (std::uint64_t i = 0; i < runs; ++i) {
    our_runs.push_back(spawn_once(ours, env, "/dev/null"));
    peer_runs.push_back(spawn_once(peer, env, "/dev/null"));
  }
  // Read before remove_all deletes the log.
  const std::uintmax_t bytes = fs::file_size(log);
  fs::remove_all(work);

  const Figures a = figures_of(our_runs);
  const Figures b = figures_of(peer_runs);
  std::printf("audit.log: %llu entries, %.1f MB; %llu interleaved runs of each\n",
              static_cast<unsigned long long>(entries), static_cast<double>(bytes) / 1e6,
              static_cast<unsigned long long>(runs));
  std::printf("%-28s%12s%12s%16s\n", "command", "median ms", "fastest ms", "peak RSS MB");
  std::printf("%-28s%12.2f%12.2f%16.1f\n", "ai-korvel audit --tail 10", a.median_ms, a.fastest_ms,
              static_cast<double>(a.peak_rss_kib) / 1024);
  std::printf("%-28s%12.2f%12.2f%16.1f\n", "tail -n 10", b.median_ms, b.fastest_ms,
              static_cast<double>(b.peak_rss_kib) / 1024);
  // Ratios above 1 mean our command was slower or larger than tail.
  std::printf(
      "ratio audit --tail 10 / tail -n 10: median %.1fx, fastest %.1fx, peak RSS %.1fx "
      "(goal: within 10x)\n",
      a.median_ms / b.median_ms, a.fastest_ms / b.fastest_ms,
      static_cast<double>(a.peak_rss_kib) / static_cast<double>(b.peak_rss_kib));
  return 0;
}
