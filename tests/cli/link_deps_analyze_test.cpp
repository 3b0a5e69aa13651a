// `link-deps` and `analyze`, run in-process through their rows over workspaces indexed by
// `power-up`, and once each through the binary.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/sqlite.hpp"
#include "base/style.hpp"
#include "base/time.hpp"
#include "cli/banner.hpp"
#include "core/registry/dependency.hpp"
#include "core/registry/registry.hpp"
#include "support/clock.hpp"
#include "support/folders.hpp"
#include "support/run_arm.hpp"
#include "support/scratch.hpp"
#include "support/sql_rows.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::RunResult;
using testing::ScratchDir;
using testing::write_file;

constexpr const char* kLibV1 =
    "pub struct Point {\n    pub x: i32,\n}\n\n"
    "impl Point {\n    pub fn new(x: i32) -> Self {\n        Point { x }\n    }\n}\n\n"
    "pub struct Line;\n\n"
    "impl Line {\n    pub fn new() -> Self {\n        Line\n    }\n}\n\n"
    "/// Area of a square.\npub fn area(w: u32) -> u32 {\n    w * w\n}\n";

class LinkDepsAnalyze : public ::testing::Test {
 protected:
  LinkDepsAnalyze()
      : colour_was_(style::enabled()), clock_(rfc3339::parse("2026-03-01T12:00:00Z")) {
    fs::create_directories(home());
    style::set_enabled(false);
    banner_ = cli::banner_text();
    write_file(scratch_ / "lib/src/lib.rs", kLibV1);
    write_file(scratch_ / "app/src/api/handlers.rs",
               "use lib::area;\n\npub fn handle() -> u32 {\n    area(2)\n}\n");
    write_file(scratch_ / "app/src/main.rs", "fn main() {\n    println!(\"hi\");\n}\n");
    power_up("lib");
    power_up("app");
  }
  ~LinkDepsAnalyze() override { style::set_enabled(colour_was_); }

  fs::path home() const { return scratch_ / "home"; }

  RunResult run(const std::vector<std::string>& args) const {
    return testing::run_arm(args, {.cwd = home(),
                                   .home = home(),
                                   .config = scratch_ / "config",
                                   .knowledge = scratch_ / "ki",
                                   .clock = &clock_});
  }

  void power_up(const std::string& name) const {
    const RunResult result = run({"power-up", (scratch_ / name).string(), "--alias", name});
    ASSERT_EQ(result.exit_code, 0) << result.err;
  }

  // Standard output after the banner of a run that must succeed quietly.
  std::string ok(const std::vector<std::string>& args) const {
    const RunResult result = run(args);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out.rfind(banner_, 0), 0u) << result.out;
    return result.out.substr(std::min(banner_.size(), result.out.size()));
  }

  // One "|"-joined line per row of `sql` (selecting `columns` columns) on the registry.
  std::vector<std::string> rows(const std::string& sql, int columns) const {
    sqlite::Database db = dependency::open_dependency_index(testing::folders_at(home()));
    return testing::joined_rows(db, sql, columns);
  }

  std::string id_of(const std::string& name) const {
    sqlite::Database db = dependency::open_dependency_index(testing::folders_at(home()));
    return dependency::resolve_workspace_alias(db, name).first;
  }

  // Registers a project without an index.
  void register_bare(const std::string& name) const {
    sqlite::Database db = dependency::open_dependency_index(testing::folders_at(home()));
    registry::apply_project_schema(db);
    registry::upsert_project(db, {.id = "id-" + name,
                                  .name = name,
                                  .root_path = (scratch_ / name).string(),
                                  .korvel_path = (scratch_ / name / ".korvel").string(),
                                  .language = "rust",
                                  .last_accessed = "2026-01-01T00:00:00+00:00",
                                  .created_at = "2026-01-01T00:00:00+00:00",
                                  .tags = "[]"});
  }

  ScratchDir scratch_;
  bool colour_was_;
  testing::FixedClock clock_;
  std::string banner_;
};

std::string error_of(const RunResult& result) {
  EXPECT_EQ(result.exit_code, 1) << result.out;
  return result.err;
}

TEST_F(LinkDepsAnalyze, LinkingTwiceKeepsOneArcWithTheSecondTime) {
  EXPECT_EQ(ok({"link-deps", "--parent", "lib", "--child", "app"}),
            "\n✓ Dependency arc registered:\n  Parent: lib → app\n\n");
  clock_.set(rfc3339::parse("2026-03-02T08:30:00Z"));
  EXPECT_EQ(ok({"link-deps", "-p", "lib", "-c", "app"}),
            "\n✓ Dependency arc registered:\n  Parent: lib → app\n\n");
  EXPECT_EQ(
      rows("SELECT parent_id, child_id, created_at FROM workspace_dependencies", 3),
      (std::vector<std::string>{id_of("lib") + "|" + id_of("app") + "|2026-03-02T08:30:00+00:00"}));
}

TEST_F(LinkDepsAnalyze, UnlinkRemovesTheArcAndNeverLinkedIsNoError) {
  ok({"link-deps", "-p", "lib", "-c", "app"});
  const std::string removed = "\n✓ Dependency arc removed: lib → app\n\n";
  EXPECT_EQ(ok({"link-deps", "-p", "lib", "-c", "app", "--unlink"}), removed);
  EXPECT_EQ(rows("SELECT id FROM workspace_dependencies", 1), std::vector<std::string>{});
  EXPECT_EQ(ok({"link-deps", "-p", "lib", "-c", "app", "--unlink"}), removed);
}

TEST_F(LinkDepsAnalyze, ListShowsParentsBeforeChildrenAndWinsOverUnlink) {
  register_bare("core");
  register_bare("web");
  EXPECT_EQ(ok({"link-deps", "-p", "lib", "-c", "app", "--list"}),
            "\n◈ Dependency topology for: lib\n\n  ℹ No arcs registered. Use korvel link-deps "
            "--parent <alias> --child <alias> to add one.\n\n");
  ok({"link-deps", "-p", "lib", "-c", "app"});
  ok({"link-deps", "-p", "core", "-c", "lib"});
  ok({"link-deps", "-p", "lib", "-c", "web"});
  EXPECT_EQ(ok({"link-deps", "-p", "lib", "-c", "app", "--unlink", "-l"}),
            "\n◈ Dependency topology for: lib\n\n"
            "╭───────────┬───────────╮\n"
            "│ Direction │ Workspace │\n"
            "├───────────┼───────────┤\n"
            "│ ↑ Parent  │ core      │\n"
            "│ ↓ Child   │ app       │\n"
            "│ ↓ Child   │ web       │\n"
            "╰───────────┴───────────╯\n\n");
  EXPECT_EQ(rows("SELECT id FROM workspace_dependencies", 1).size(), 3u);
}

TEST_F(LinkDepsAnalyze, RefusesSelfArcsAndUnknownAliases) {
  EXPECT_EQ(error_of(run({"link-deps", "-p", "lib", "-c", "lib"})),
            "Error: A project cannot depend on itself.\n");
  const std::string unknown =
      "Error: No project found with alias 'Lib'. Run korvel list to see registered workspaces.\n";
  EXPECT_EQ(error_of(run({"link-deps", "-p", "Lib", "-c", "app"})), unknown);
  EXPECT_EQ(error_of(run({"link-deps", "-p", "app", "-c", "Lib", "--unlink"})), unknown);
  EXPECT_EQ(error_of(run({"link-deps", "-p", "Lib", "-c", "app", "--list"})), unknown);
  EXPECT_EQ(rows("SELECT id FROM workspace_dependencies", 1), std::vector<std::string>{});
  EXPECT_EQ(error_of(run({"analyze", "-p", "Lib"})),
            "Error: No project found with alias 'Lib'. Run korvel list to see all workspaces.\n");
  register_bare("bare");
  EXPECT_EQ(error_of(run({"analyze", "-p", "bare"})),
            "Error: No index found for 'bare'. Run `korvel power-up bare` first.\n");
}

TEST_F(LinkDepsAnalyze, FirstAnalyzeStoresStableSnapshots) {
  const std::string stable =
      "\n🔍 Analyzing parent workspace: lib\n\n"
      "  · 5 symbols loaded from parent index\n"
      "  ✓ 0 mutation(s) detected in parent\n\n"
      "✅ No interface changes detected. All signatures stable.\n\n";
  EXPECT_EQ(ok({"analyze", "-p", "lib"}), stable);
  // One snapshot per name: the two methods named `new` share one, and neither flips it.
  const std::vector<std::string> first = {
      "Line|struct|2026-03-01T12:00:00+00:00|NULL", "Point|struct|2026-03-01T12:00:00+00:00|NULL",
      "area|function|2026-03-01T12:00:00+00:00|NULL", "new|method|2026-03-01T12:00:00+00:00|NULL"};
  const std::string snapshots =
      "SELECT symbol_name, symbol_type, last_seen_at, changed_at FROM signature_snapshots "
      "ORDER BY symbol_name";
  EXPECT_EQ(rows(snapshots, 4), first);
  clock_.set(rfc3339::parse("2026-03-01T13:00:00Z"));
  EXPECT_EQ(ok({"analyze", "-p", "lib"}), stable);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM signature_snapshots WHERE changed_at IS NULL AND "
                 "last_seen_at = '2026-03-01T13:00:00+00:00'",
                 1),
            std::vector<std::string>{"4"});
}

TEST_F(LinkDepsAnalyze, ASignatureChangeIsOneMutationWithItsImpactMatrix) {
  ok({"link-deps", "-p", "lib", "-c", "app"});
  ok({"analyze", "-p", "lib"});
  std::string changed = kLibV1;
  changed.replace(changed.find("pub fn area(w: u32)"), 19, "pub fn area(w: u64)");
  // The body of `new` changes too, but not its first line.
  changed.replace(changed.find("Point { x }"), 11, "Point { x: x }");
  write_file(scratch_ / "lib/src/lib.rs", changed);
  power_up("lib");
  clock_.set(rfc3339::parse("2026-03-03T09:00:00Z"));
  EXPECT_EQ(ok({"analyze", "-p", "lib"}),
            "\n🔍 Analyzing parent workspace: lib\n\n"
            "  · 5 symbols loaded from parent index\n"
            "  ⚠ 1 mutation(s) detected in parent\n"
            "  · 1 child workspace(s) to scan: app\n\n"
            "⚡ IMPACT MATRIX — Parent: lib → 1 child(ren) scanned\n\n"
            "╭────────┬────────────┬─────────────────┬─────────────────╮\n"
            "│ Symbol │ Change     │ Child Workspace │ At-Risk File    │\n"
            "├────────┼────────────┼─────────────────┼─────────────────┤\n"
            "│ area   │ function ↻ │ app             │ api/handlers.rs │\n"
            "╰────────┴────────────┴─────────────────┴─────────────────╯\n\n"
            "⚠ 1 at-risk file(s) across 1 child workspace(s). Review before deploying.\n\n");
  EXPECT_EQ(rows("SELECT symbol_name, last_seen_at, changed_at FROM signature_snapshots "
                 "WHERE changed_at IS NOT NULL",
                 3),
            (std::vector<std::string>{"area|2026-03-03T09:00:00+00:00|2026-03-03T09:00:00+00:00"}));
}

// A failing analysis stores nothing: the change it did not report is still a change for the run
// after it.
TEST_F(LinkDepsAnalyze, AFailedAnalysisLeavesTheSnapshotsAsTheyWere) {
  ok({"analyze", "-p", "lib"});
  std::string changed = kLibV1;
  changed.replace(changed.find("pub fn area(w: u32)"), 19, "pub fn area(w: u64)");
  changed.replace(changed.find("pub fn new(x: i32)"), 18, "pub fn new(x: i64)");
  write_file(scratch_ / "lib/src/lib.rs", changed);
  power_up("lib");
  const std::string snapshots =
      "SELECT symbol_name, signature_hash, last_seen_at, changed_at FROM signature_snapshots "
      "ORDER BY symbol_name";
  const std::vector<std::string> before = rows(snapshots, 4);
  // `area` is upserted last, after the changed `new`; making its update fail fails the run.
  rows(
      "CREATE TRIGGER fail_area BEFORE UPDATE ON signature_snapshots "
      "WHEN NEW.symbol_name = 'area' BEGIN SELECT RAISE(ABORT, 'injected failure'); END",
      0);
  clock_.set(rfc3339::parse("2026-03-02T08:00:00Z"));
  const RunResult failed = run({"analyze", "-p", "lib"});
  EXPECT_EQ(error_of(failed),
            "Error: Failed to upsert signature snapshot\n\nCaused by:\n"
            "    injected failure\n");
  EXPECT_EQ(rows(snapshots, 4), before);

  rows("DROP TRIGGER fail_area", 0);
  const std::string rerun = ok({"analyze", "-p", "lib"});
  EXPECT_NE(rerun.find("  ⚠ 2 mutation(s) detected in parent\n"), std::string::npos) << rerun;
}

// A writer holding the registry longer than the 1.5 s a lookup waits (a long analysis, say) is
// waited for by link-deps and analyze, which then succeed.
TEST_F(LinkDepsAnalyze, WritersWaitForAConcurrentWriter) {
  std::promise<void> locked;
  std::thread holder([&] {
    sqlite::Database db = dependency::open_dependency_index(testing::folders_at(home()));
    sqlite::Transaction hold(db, sqlite::Transaction::Mode::Immediate);
    db.exec("UPDATE projects SET tags = tags");
    locked.set_value();
    constexpr auto kLongerThanALookupWaits = std::chrono::milliseconds(2500);
    std::this_thread::sleep_for(kLongerThanALookupWaits);
    hold.commit();
  });
  locked.get_future().wait();
  const RunResult link = run({"link-deps", "-p", "lib", "-c", "app"});
  holder.join();
  EXPECT_EQ(link.exit_code, 0) << link.err;
  EXPECT_EQ(rows("SELECT COUNT(*) FROM workspace_dependencies", 1), std::vector<std::string>{"1"});
}

// Two parents of 2,000 symbols analysed at the same time by two processes: both runs succeed and
// each reports every one of its changes.
TEST_F(LinkDepsAnalyze, TwoConcurrentAnalysesBothReportEveryChange) {
  const auto write_parent = [&](const std::string& name, const std::string& parameters) {
    std::string source;
    for (int i = 0; i < 2000; ++i) {
      source +=
          "def " + name + "_fn_" + std::to_string(i) + "(" + parameters + "):\n    return a\n\n";
    }
    write_file(scratch_ / name / "src/api.py", source);
    power_up(name);
  };
  for (const std::string name : {"pa", "pb"}) {
    write_parent(name, "a");
    ok({"analyze", "-p", name});
    write_parent(name, "a, b");
  }
  const std::map<std::string, std::string> env = {{"HOME", home().string()}, {"NO_COLOR", "1"}};
  RunResult results[2];
  std::thread first([&] {
    results[0] = testing::run_korvel({"analyze", "-p", "pa"}, home(), env);
  });
  std::thread second([&] {
    results[1] = testing::run_korvel({"analyze", "-p", "pb"}, home(), env);
  });
  first.join();
  second.join();
  for (const RunResult& result : results) {
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.out.find("  ⚠ 2000 mutation(s) detected in parent\n"), std::string::npos)
        << result.out << result.err;
  }
  EXPECT_EQ(rows("SELECT COUNT(*) FROM signature_snapshots WHERE changed_at IS NOT NULL", 1),
            std::vector<std::string>{"4000"});
}

TEST_F(LinkDepsAnalyze, ColoursFollowTheProcessChoice) {
  const auto coloured = [&](const std::vector<std::string>& args) {
    return testing::run_arm(args, {.cwd = home(), .home = home(), .clock = &clock_, .color = true})
        .out;
  };
  style::set_enabled(true);
  const std::string registered = "\n" + style::colored("✓", style::Color::Green) +
                                 " Dependency arc registered:\n  " + style::dimmed("Parent:") +
                                 " " + style::colored("lib", style::Color::BrightCyan) + " → " +
                                 style::colored("app", style::Color::Yellow) + "\n\n";
  const std::string analyzing =
      "\n" + style::colored("🔍", style::Color::Cyan) +
      " Analyzing parent workspace: " + style::bold_colored("lib", style::Color::BrightCyan) +
      "\n\n";
  style::set_enabled(false);
  EXPECT_TRUE(coloured({"link-deps", "-p", "lib", "-c", "app"}).ends_with(registered));
  EXPECT_NE(coloured({"analyze", "-p", "lib"}).find(analyzing), std::string::npos);
}

TEST_F(LinkDepsAnalyze, BinaryLinksAndAnalyzes) {
  const std::map<std::string, std::string> env = {{"HOME", home().string()}, {"NO_COLOR", "1"}};
  const RunResult link = testing::run_korvel({"link-deps", "-p", "lib", "-c", "app"}, home(), env);
  EXPECT_EQ(link.exit_code, 0) << link.err;
  EXPECT_TRUE(link.out.ends_with("\n✓ Dependency arc registered:\n  Parent: lib → app\n\n"))
      << link.out;
  const RunResult analyze = testing::run_korvel({"analyze", "--parent", "lib"}, home(), env);
  EXPECT_EQ(analyze.exit_code, 0) << analyze.err;
  EXPECT_TRUE(analyze.out.ends_with("All signatures stable.\n\n")) << analyze.out;
  const RunResult self = testing::run_korvel({"link-deps", "-p", "app", "-c", "app"}, home(), env);
  EXPECT_EQ(self.exit_code, 1);
  EXPECT_EQ(self.err, "Error: A project cannot depend on itself.\n");
}

}  // namespace
}  // namespace korvel
