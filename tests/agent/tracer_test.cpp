#include "agent/tracer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "core/index/local_index.hpp"
#include "core/paths/paths.hpp"
#include "core/registry/dependency.hpp"
#include "core/registry/project_manager.hpp"
#include "support/clock.hpp"
#include "support/file_times.hpp"
#include "support/folders.hpp"
#include "support/scratch.hpp"

namespace korvel {
namespace {

using testing::ScratchDir;
using tracer::TraceReport;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::FixedClock;

// 2026-03-10T12:00:00Z; the snapshot's analysis ran an hour earlier.
const SystemTime kNow = SystemTime(std::chrono::sys_days(std::chrono::year(2026) / 3 / 10)) + 12h;
const SystemTime kAnalysed = kNow - 1h;
const std::string kAnalysedText = "2026-03-10T11:00:00+00:00";

std::string error_chain(const ContextError& error) {
  std::string text;
  for (const std::string& message : error.chain()) text += (text.empty() ? "" : " | ") + message;
  return text;
}

class TracerTest : public ::testing::Test {
 protected:
  TracerTest() {
    registry_ = dependency::open_dependency_index(folders_);
    project("p-core", "core", core_);
    project("c-app", "app", app_);
    dependency::add_arc(registry_, "p-core", "c-app");
    snapshot("p-core", "parse_config", kAnalysedText);
  }

  void project(const std::string& id, const std::string& name, const fs::path& root) {
    registry_
        .prepare(
            "INSERT INTO projects (id, name, root_path, korvel_path, language, last_accessed, "
            "created_at) VALUES (?1, ?2, ?3, ?4, 'rust', 't', 't')")
        .bind_all(id, name, root.string(), paths::korvel_dir(root).string())
        .run();
  }

  void snapshot(const std::string& project_id, const std::string& symbol,
                const std::string& last_seen_at) {
    dependency::upsert_signature_snapshot(
        registry_, {project_id, symbol, "function", "abc123", last_seen_at, std::nullopt});
  }

  // One indexed row in the local index of `root`.
  void unit(const fs::path& root, const std::string& file_path, const std::string& content,
            const std::string& unit_type = "file") {
    fs::create_directories(paths::korvel_dir(root));
    auto db = local_index::bootstrap_local_index(root);
    db.prepare(
          "INSERT INTO memory_units (id, unit_type, file_path, content, created_at, updated_at) "
          "VALUES (?1, ?2, ?3, ?4, 't', 't')")
        .bind_all(std::to_string(next_id_++), unit_type, file_path, content)
        .run();
  }

  // A real file of `root` indexed with `content` and last modified at `modified`.
  fs::path indexed_file(const fs::path& root, const std::string& relative, SystemTime modified,
                        const std::string& content = "let c = parse_config();") {
    const fs::path path = root / relative;
    testing::write_file(path, content);
    testing::set_modification_time(path, modified);
    unit(root, path.string(), content);
    return path;
  }

  TraceReport trace(const std::string& symbol = "parse_config") {
    return tracer::trace_symbol(folders_, symbol, FixedClock(kNow));
  }

  std::string trace_error(const std::string& symbol = "parse_config") {
    try {
      trace(symbol);
    } catch (const ContextError& error) {
      return error_chain(error);
    }
    return "(no error)";
  }

  // Display path and status of every traced file, consumer by consumer.
  std::vector<std::string> statuses(const TraceReport& report) {
    std::vector<std::string> out;
    for (const auto& consumer : report.consumers) {
      for (const auto& file : consumer.files) {
        out.push_back(consumer.name + ":" + file.display_path +
                      (file.out_of_date ? " MUTATED" : " Synced"));
      }
    }
    return out;
  }

  std::string header() const {
    std::string text = "⚡ CASCADING MUTATION TRACER\n";
    text += "  Symbol: parse_config (function)\n";
    text += "  Source: core (" + core_.string() + ")\n";
    text += "  Current Hash: abc123\n";
    text += "  Last Changed: " + kAnalysedText + "\n";
    text += "\nTracing usages across consumer workspaces...\n\n";
    return text;
  }

  ScratchDir scratch_;
  platform::UserFolders folders_ = testing::folders_at(scratch_ / "home");
  fs::path core_ = scratch_ / "core";
  fs::path app_ = scratch_ / "app";
  sqlite::Database registry_ = [this] {
    fs::create_directories(folders_.require_home());
    return project_manager::open_global_index(folders_);
  }();
  int next_id_ = 0;
};

TEST_F(TracerTest, ReportMarksFilesAgainstTheParentAnalysis) {
  indexed_file(app_, "src/after.rs", kAnalysed + 1s);
  indexed_file(app_, "src/before.rs", kAnalysed - 1s);
  indexed_file(app_, "src/same.rs", kAnalysed);
  indexed_file(app_, "src/unrelated.rs", kAnalysed, "fn main() {}");
  unit(app_, (app_ / "src/lib.rs").string(), "parse_config", "function");

  const TraceReport report = trace();
  EXPECT_TRUE(report.registered);
  EXPECT_TRUE(report.has_children);
  EXPECT_EQ(
      tracer::render_report(report),
      header() +
          "  Consumer Workspace `app`:\n"
          "    ├── src/after.rs  [✓ Synced] (Modified after parent signature change)\n"
          "    ├── src/before.rs  [⚠️ MUTATED] (File out-of-date, modified before parent "
          "signature change)\n"
          "    ├── src/same.rs  [✓ Synced] (Modified after parent signature change)\n");
}

TEST_F(TracerTest, UnregisteredSymbol) {
  const TraceReport report = trace("ParseConfig");
  EXPECT_FALSE(report.registered);
  EXPECT_EQ(tracer::render_report(report),
            "Symbol 'ParseConfig' is not registered in any signature snapshots. Run `korvel "
            "analyze` on the parent workspace first.");

  // A registry that never had the dependency tables holds no snapshots either.
  registry_.exec("DROP TABLE signature_snapshots; DROP TABLE workspace_dependencies;");
  EXPECT_FALSE(trace().registered);
}

TEST_F(TracerTest, RegistryFailures) {
  snapshot("p-gone", "orphan", kAnalysedText);
  EXPECT_EQ(trace_error("orphan"),
            "no rows returned by a query that expected to return at least one row");

  // No registry at all: nothing was analysed, so the symbol is simply not registered; the trace
  // creates nothing.
  registry_ = sqlite::Database::open(":memory:");
  fs::remove(paths::global_index_path(folders_));
  EXPECT_FALSE(trace().registered);
  EXPECT_FALSE(fs::exists(paths::global_index_path(folders_)));

  // A registry that exists but cannot be opened is still an error.
  fs::create_directories(paths::global_index_path(folders_));
  EXPECT_EQ(trace_error(), "Failed to open global database | unable to open database file");
}

TEST_F(TracerTest, ParentWithoutConsumers) {
  registry_.exec("DELETE FROM projects WHERE id = 'c-app'");
  TraceReport report = trace();
  EXPECT_FALSE(report.has_children);
  EXPECT_EQ(tracer::render_report(report),
            header() + "  No downstream consumer projects registered for 'core'.\n");

  registry_.exec("DROP TABLE workspace_dependencies");
  report = trace();
  EXPECT_TRUE(report.registered);
  EXPECT_FALSE(report.has_children);
}

TEST_F(TracerTest, ChildrenWithoutUsableIndexes) {
  // app has no index at all; lib's index has no memory_units table.
  const fs::path lib = scratch_ / "lib";
  project("c-lib", "lib", lib);
  dependency::add_arc(registry_, "p-core", "c-lib");
  fs::create_directories(paths::korvel_dir(lib));
  sqlite::Database::open(paths::local_index_path(lib), {.create_if_missing = true})
      .exec("CREATE TABLE other (x)");

  const TraceReport report = trace();
  EXPECT_TRUE(report.has_children);
  EXPECT_TRUE(report.consumers.empty());
  EXPECT_EQ(tracer::render_report(report),
            header() + "  No downstream usage of 'parse_config' detected in children.\n");
  EXPECT_FALSE(fs::exists(paths::local_index_path(app_)));

  // An index that exists but cannot be opened fails the whole trace.
  fs::create_directories(paths::local_index_path(app_));
  const std::string error = trace_error();
  EXPECT_EQ(
      error.rfind("Cannot open local DB: " + paths::local_index_path(app_).string() + " | ", 0), 0u)
      << error;
}

TEST_F(TracerTest, MissingFileCountsAsModifiedADayAgo) {
  unit(app_, (app_ / "deleted.rs").string(), "parse_config");
  EXPECT_EQ(statuses(trace()), std::vector<std::string>{"app:deleted.rs MUTATED"});

  registry_.exec("UPDATE signature_snapshots SET last_seen_at = '2026-03-09T11:00:00+00:00'");
  EXPECT_EQ(statuses(trace()), std::vector<std::string>{"app:deleted.rs Synced"});
}

TEST_F(TracerTest, LastSeenTextForms) {
  const SystemTime may_first =
      SystemTime(std::chrono::sys_days(std::chrono::year(2024) / 5 / 1)) + 10h;
  indexed_file(app_, "a_before.rs", may_first - 1s);
  indexed_file(app_, "b_after.rs", may_first + 1s);
  indexed_file(app_, "c_future.rs", kNow + 1h);

  const struct {
    const char* last_seen;
    std::vector<std::string> statuses;
  } cases[] = {
      {"2024-05-01 10:00:00Z",
       {"app:a_before.rs MUTATED", "app:b_after.rs Synced", "app:c_future.rs Synced"}},
      {"2024-05-01t12:00:00+02:00",
       {"app:a_before.rs MUTATED", "app:b_after.rs Synced", "app:c_future.rs Synced"}},
      // Unparsable: the parent change time is now.
      {"", {"app:a_before.rs MUTATED", "app:b_after.rs MUTATED", "app:c_future.rs Synced"}},
      {"yesterday",
       {"app:a_before.rs MUTATED", "app:b_after.rs MUTATED", "app:c_future.rs Synced"}},
  };
  for (const auto& c : cases) {
    registry_.prepare("UPDATE signature_snapshots SET last_seen_at = ?1")
        .bind(1, c.last_seen)
        .run();
    const TraceReport report = trace();
    EXPECT_EQ(report.last_seen_at, c.last_seen);
    EXPECT_EQ(statuses(report), c.statuses) << c.last_seen;
  }
}

// A file time before 1970 is an instant like any other: modified before any analysis.
TEST_F(TracerTest, FileBefore1970ComparesAsItsOwnTime) {
  indexed_file(app_, "ancient.rs",
               SystemTime(std::chrono::sys_days(std::chrono::year(1960) / 1 / 1)));
  EXPECT_EQ(statuses(trace()), std::vector<std::string>{"app:ancient.rs MUTATED"});
  registry_.exec("UPDATE signature_snapshots SET last_seen_at = '2026-03-09T11:00:00+00:00'");
  EXPECT_EQ(statuses(trace()), std::vector<std::string>{"app:ancient.rs MUTATED"});
  registry_.exec("UPDATE signature_snapshots SET last_seen_at = '1959-12-31T23:59:59+00:00'");
  EXPECT_EQ(statuses(trace()), std::vector<std::string>{"app:ancient.rs Synced"});
}

TEST_F(TracerTest, DisplayPathIsRelativeOnlyUnderWholeRootComponents) {
  const std::string sibling = (scratch_ / "app-old" / "x.rs").string();
  const struct {
    std::string stored;
    std::string shown;
  } cases[] = {
      {(app_ / "src" / "deep" / "x.rs").string(), "src/deep/x.rs"},
      {app_.string() + "//src/y.rs", "src/y.rs"},
      {sibling, sibling},
      {"/elsewhere/z.rs", "/elsewhere/z.rs"},
      {"relative/w.rs", "relative/w.rs"},
  };
  for (const auto& c : cases) unit(app_, c.stored, "uses parse_config");

  const TraceReport report = trace();
  ASSERT_EQ(report.consumers.size(), 1u);
  std::vector<std::string> shown;
  for (const auto& file : report.consumers[0].files) shown.push_back(file.display_path);
  std::vector<std::string> expected;
  for (const auto& c : cases) expected.push_back(c.shown);
  std::sort(shown.begin(), shown.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(shown, expected);
}

TEST_F(TracerTest, NamesThatAreNotUtf8AreShownLossilyAndPathsStillReachTheFile) {
  registry_.exec(
      "UPDATE projects SET name = name || X'FF'; "
      "UPDATE signature_snapshots SET symbol_type = 'function' || X'C3'");
  // The stored path keeps its bytes, so the file is found and classed by its real time.
  indexed_file(app_, "src/caf\xe9.rs", kAnalysed + 1s);
  const TraceReport report = trace();
  EXPECT_EQ(report.parent_name, "core\uFFFD");
  EXPECT_EQ(report.symbol_type, "function\uFFFD");
  EXPECT_EQ(statuses(report), std::vector<std::string>{"app\uFFFD:src/caf\uFFFD.rs Synced"});
}

TEST_F(TracerTest, PathListedOncePerChild) {
  const fs::path path = indexed_file(app_, "twice.rs", kNow);
  unit(app_, path.string(), "parse_config again");
  EXPECT_EQ(statuses(trace()), std::vector<std::string>{"app:twice.rs Synced"});
}

TEST_F(TracerTest, SymbolIsMatchedLiterallyIgnoringAsciiCase) {
  const std::vector<std::string> contents{"call a_b()", "call axb()", "call A_B()", "a%b",
                                          "a and b",    "a\\b",       "ab"};
  for (std::size_t i = 0; i < contents.size(); ++i) {
    unit(app_, "/w/" + std::to_string(i), contents[i]);
  }
  const struct {
    const char* symbol;
    std::vector<std::string> matched;
  } cases[] = {
      {"a_b", {"call a_b()", "call A_B()"}},
      {"a%b", {"a%b"}},
      {"a\\b", {"a\\b"}},
      {"ab", {"ab"}},
  };
  for (const auto& c : cases) {
    snapshot("p-core", c.symbol, kAnalysedText);
    std::vector<std::string> matched;
    for (const auto& consumer : trace(c.symbol).consumers) {
      for (const auto& file : consumer.files) {
        matched.push_back(contents.at(std::stoul(file.display_path.substr(3))));
      }
    }
    std::sort(matched.begin(), matched.end());
    std::vector<std::string> expected = c.matched;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(matched, expected) << c.symbol;
  }
}

}  // namespace
}  // namespace korvel
