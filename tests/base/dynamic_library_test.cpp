// The shared loader of the libraries opened on first use: the table's start step, and the
// process-wide table loaded once for all threads, whose failure is logged once and thrown by
// every use.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/dynamic_library.hpp"
#include "base/error.hpp"
#include "base/log.hpp"

namespace korvel {
namespace {

#define KORVEL_TEST_LIBC_FUNCTIONS(X) X(getpid) X(getppid)

std::atomic<int> starts{0};

// libc, whose start step fails when `refuse` is set.
template <bool refuse>
struct Libc {
  static constexpr const char* kLabel = "libc";
  static constexpr const char* kLibraryName = "libc.so.6";
  KORVEL_LIBRARY_FUNCTIONS(KORVEL_TEST_LIBC_FUNCTIONS)

  std::string start() const {
    ++starts;
    if (this->getpid() != ::getpid()) return "getpid is not libc's";
    return refuse ? "libc refused to start" : "";
  }
};

struct Absent {
  static constexpr const char* kLabel = "Absentlib";
  static constexpr const char* kLibraryName = "libkorvel-absent.so.3";
  KORVEL_LIBRARY_FUNCTIONS(KORVEL_TEST_LIBC_FUNCTIONS)
};

// Calls `use` from several threads at once, each one returning what it gave.
template <typename Use>
auto on_threads(Use use) {
  std::vector<decltype(use())> results(6);
  std::vector<std::thread> threads;
  for (auto& result : results) threads.emplace_back([&result, &use] { result = use(); });
  for (std::thread& thread : threads) thread.join();
  return results;
}

TEST(DynamicLibrary, StartStepRunsAfterBindingAndItsFailureEmptiesTheTable) {
  starts = 0;
  const auto started = dynamic_library::load<Libc<false>>("libc.so.6");
  EXPECT_EQ(started.failure, "");
  ASSERT_NE(started.api.getppid, nullptr);
  EXPECT_EQ(started.api.getppid(), ::getppid());

  const auto refused = dynamic_library::load<Libc<true>>("libc.so.6");
  EXPECT_EQ(refused.failure, "libc refused to start");
  EXPECT_EQ(refused.api.getpid, nullptr);
  EXPECT_EQ(refused.api.getppid, nullptr);
  EXPECT_EQ(starts, 2);

  // No start step when the library or a function is missing.
  EXPECT_NE(dynamic_library::load<Libc<false>>("libkorvel-absent.so.3").failure, "");
  EXPECT_EQ(starts, 2);
}

TEST(DynamicLibrary, SharedTableLoadsOnceForAllThreads) {
  starts = 0;
  const std::vector<const Libc<false>*> tables =
      on_threads([] { return &dynamic_library::shared<Libc<false>>(); });
  for (const Libc<false>* table : tables) EXPECT_EQ(table, tables.front());
  EXPECT_EQ(tables.front()->getpid(), ::getpid());
  EXPECT_EQ(starts, 1);
}

TEST(DynamicLibrary, SharedFailureIsLoggedOnceAndThrownByEveryUse) {
  std::mutex mutex;
  std::vector<std::string> lines;
  log::install_for_test(1, [&](const std::string& line) {
    const std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(line);
  });
  const auto use = [] {
    try {
      dynamic_library::shared<Absent>();
      return std::string("no error");
    } catch (const ContextError& error) {
      return std::string(error.what());
    }
  };
  std::vector<std::string> errors = on_threads(use);
  errors.push_back(use());
  log::install_for_test(0, {});
  for (const std::string& error : errors) {
    EXPECT_EQ(error.rfind("Absentlib is unavailable: ", 0), 0u) << error;
    EXPECT_NE(error.find("libkorvel-absent.so.3"), std::string::npos) << error;
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ai_korvel::dynamic_library"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("Absentlib is unavailable: "), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace korvel
