// The portal's audit-log views on a large log: the statistics (one pass that counts lines and
// checks UTF-8) and the view of the 50 newest entries (the same pass, then a walk back from the
// end). Reports the time per request and, as counters, the log's size and how far the process's
// peak resident size grew over the runs (the reading is chunked, so it should stay near the
// chunk size however large the log is). Asserts nothing.
//
// The log lives in a temporary folder, removed at the end; its size is the argument in MiB.

#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/time.hpp"
#include "platform/home.hpp"
#include "portal/admin_views.hpp"
#include "portal/portal_api.hpp"
#include "scratch.hpp"

namespace {

namespace fs = std::filesystem;
using namespace korvel;

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A home folder holding `mib` MiB of audit lines in the writer's form.
class LargeLog {
 public:
  explicit LargeLog(std::size_t mib) : home_(korvel::bench::make_scratch("korvel-portal-bench")) {
    fs::create_directories(home_ / ".korvel");
    std::ofstream out(home_ / ".korvel" / "audit.log", std::ios::binary);
    const std::string hash(64, 'a');
    for (std::size_t n = 0; bytes_ < mib * 1024 * 1024; ++n) {
      const std::string line =
          R"({"id":"entry-)" + std::to_string(n) +
          R"(","timestamp":"2026-01-01T00:00:00+00:00","session_id":"s","tool":"search_symbols",)"
          R"("params":{"query":"portal"},"response_bytes":120,"duration_ms":3,"project":"/src/p",)"
          R"("previous_hash":")" +
          hash + R"(","hash":")" + hash + "\"}\n";
      out << line;
      bytes_ += line.size();
    }
    folders_.home = home_;
  }
  ~LargeLog() { fs::remove_all(home_); }
  LargeLog(const LargeLog&) = delete;
  LargeLog& operator=(const LargeLog&) = delete;

  portal_api::PortalState state() const { return portal_api::make_state(folders_, system_clock()); }
  std::size_t bytes() const { return bytes_; }

 private:
  fs::path home_;
  platform::UserFolders folders_;
  std::size_t bytes_ = 0;
};

template <class Request>
void run(benchmark::State& bench, Request request) {
  const LargeLog log(static_cast<std::size_t>(bench.range(0)));
  const portal_api::PortalState state = log.state();
  const long before = peak_rss_kib();
  for (auto _ : bench) benchmark::DoNotOptimize(request(state));
  bench.counters["log_MiB"] = static_cast<double>(log.bytes()) / (1024.0 * 1024.0);
  bench.counters["peak_rss_growth_KiB"] = static_cast<double>(peak_rss_kib() - before);
}

void AdminStats(benchmark::State& bench) {
  run(bench, [](const portal_api::PortalState& state) { return admin_views::admin_stats(state); });
}

void AdminAuditNewest50(benchmark::State& bench) {
  run(bench,
      [](const portal_api::PortalState& state) { return admin_views::admin_audit(state, ""); });
}

}  // namespace

BENCHMARK(AdminStats)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(AdminAuditNewest50)->Arg(64)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
