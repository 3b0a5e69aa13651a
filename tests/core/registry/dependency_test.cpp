/*
 * Tests the dependency index kept in the user's global SQLite file: the exact table schema and
 * busy timeout, the wording of open failures, and exact-case alias lookup in a projects table. It
 * also covers parent–child arcs, which are unique per pair, the time-window query of recent
 * signature changes, and the snapshot upsert that sets a change time only when the hash differs.
 * Each test works in a scratch home whose UserFolders point the index there, and a fixed clock
 * makes stamps and cut-offs reproducible.
 */
#include "core/registry/dependency.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/style.hpp"
#include "support/clock.hpp"
#include "support/errors.hpp"
#include "support/folders.hpp"
#include "support/scratch.hpp"

namespace korvel {
namespace {

using dependency::RecentMutation;
using testing::ScratchDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::FixedClock;

// 2026-03-10T12:00:00Z
const SystemTime kNow = SystemTime(std::chrono::sys_days(std::chrono::year(2026) / 3 / 10)) + 12h;

using testing::error_of;

class DependencyTest : public ::testing::Test {
 protected:
  // The colour setting is saved here and restored in the destructor, so tests that turn colour on
  // do not leak it.
  DependencyTest() : colour_was_(style::enabled()) { style::set_enabled(false); }
  ~DependencyTest() override { style::set_enabled(colour_was_); }

  // A registry with the `projects` table the registry module would create.
  sqlite::Database registry() {
    // Opening the dependency index creates only its own two tables, so the projects table that
    // alias lookup reads is added here.
    auto db = dependency::open_dependency_index(folders_);
    db.exec("CREATE TABLE IF NOT EXISTS projects (id TEXT PRIMARY KEY, name TEXT NOT NULL)");
    return db;
  }

  void snapshot(sqlite::Database& db, const char* project, const char* symbol,
                std::optional<std::string> changed_at) {
    // Writes a snapshot row directly: its id is project plus symbol, last_seen_at is fixed, and
    // changed_at may be NULL.
    db.prepare(
          "INSERT INTO signature_snapshots (id, project_id, symbol_name, symbol_type, "
          "signature_hash, last_seen_at, changed_at) VALUES (?1, ?2, ?3, 'function', 'h', "
          "'2026-03-10T11:59:59+00:00', ?4)")
        .bind_all(std::string(project) + symbol, project, symbol, changed_at)
        .run();
  }

  // scratch_ is declared before folders_, so it is built first and folders_ can take its path.
  ScratchDir scratch_;
  platform::UserFolders folders_ = testing::folders_at(scratch_.path());
  bool colour_was_;
};

TEST_F(DependencyTest, SchemaTextAndBusyTimeout) {
  auto db = dependency::open_dependency_index(folders_);
  auto statement = db.prepare("SELECT sql FROM sqlite_master WHERE type = 'table' ORDER BY name");
  std::vector<std::string> tables;
  while (statement.step()) tables.push_back(statement.column_text(0));
  // Compared as stored SQL text, so any layout change in the schema fails this test.
  EXPECT_EQ(tables, (std::vector<std::string>{"CREATE TABLE signature_snapshots (\n"
                                              "    id              TEXT PRIMARY KEY,\n"
                                              "    project_id      TEXT NOT NULL,\n"
                                              "    symbol_name     TEXT NOT NULL,\n"
                                              "    symbol_type     TEXT NOT NULL,\n"
                                              "    signature_hash  TEXT NOT NULL,\n"
                                              "    last_seen_at    TEXT NOT NULL,\n"
                                              "    changed_at      TEXT,\n"
                                              "    UNIQUE (project_id, symbol_name)\n"
                                              ")",
                                              "CREATE TABLE workspace_dependencies (\n"
                                              "    id          TEXT PRIMARY KEY,\n"
                                              "    parent_id   TEXT NOT NULL,\n"
                                              "    child_id    TEXT NOT NULL,\n"
                                              "    created_at  TEXT NOT NULL,\n"
                                              "    UNIQUE (parent_id, child_id)\n"
                                              ")"}));
  auto timeout = db.prepare("PRAGMA busy_timeout");
  ASSERT_TRUE(timeout.step());
  // SQLite reports busy_timeout in milliseconds.
  EXPECT_EQ(timeout.column_int64(0), 1500);
  dependency::open_dependency_index(folders_);  // applying the schema again is harmless
}

TEST_F(DependencyTest, OpenFailuresNameTheirStep) {
  const fs::path db_path = scratch_ / ".korvel/global_index.sqlite";
  // A directory at the database path makes the open itself fail. A 200-byte file that is no
  // database opens but fails when the schema is applied. Each step has its own message.
  fs::create_directories(db_path);
  EXPECT_EQ(error_of([this] { dependency::open_dependency_index(folders_); }),
            "Cannot open global index at: " + db_path.string() + " | unable to open database file");
  fs::remove(db_path);
  testing::write_file(db_path, std::string(200, 'x'));
  EXPECT_EQ(error_of([this] { dependency::open_dependency_index(folders_); }),
            "Failed to apply dependency schema | file is not a database");
}

TEST_F(DependencyTest, ResolvesAliasExactly) {
  {
    auto db = dependency::open_dependency_index(folders_);
    // The index alone has no projects table, so the lookup fails with SQLite's error appended.
    EXPECT_EQ(error_of([&] { dependency::resolve_workspace_alias(db, "core"); }),
              "Global index lookup failed | no such table: projects");
  }
  auto db = registry();
  db.exec("INSERT INTO projects VALUES ('id-core', 'Core'), ('id-a', 'twin'), ('id-b', 'twin')");

  // Matching is case-sensitive: "Core" resolves and "core" does not. With two rows named "twin",
  // either id may come back.
  EXPECT_EQ(dependency::resolve_workspace_alias(db, "Core"),
            (std::pair<std::string, std::string>{"id-core", "Core"}));
  EXPECT_EQ(dependency::open_and_resolve_alias(folders_, "Core"), "id-core");
  const std::string twin = dependency::open_and_resolve_alias(folders_, "twin");
  EXPECT_TRUE(twin == "id-a" || twin == "id-b") << twin;

  EXPECT_EQ(error_of([this] { dependency::open_and_resolve_alias(folders_, "core"); }),
            "No project found with alias 'core'. Run korvel list to see registered workspaces.");
  // With colour on, "korvel list" is styled; stripping the escapes gives back the plain message.
  style::set_enabled(true);
  const std::string coloured = error_of([&] { dependency::resolve_workspace_alias(db, "core"); });
  EXPECT_NE(coloured.find("korvel list\x1b"), std::string::npos) << coloured;
  EXPECT_EQ(style::strip_escapes(coloured),
            "No project found with alias 'core'. Run korvel list to see registered workspaces.");
}

TEST_F(DependencyTest, ParentsAndReLinking) {
  EXPECT_TRUE(dependency::query_parent_ids(folders_, "child").empty());

  auto db = dependency::open_dependency_index(folders_);
  dependency::add_arc(db, "parent-1", "child", FixedClock(kNow));
  dependency::add_arc(db, "parent-2", "child", FixedClock(kNow));
  dependency::add_arc(db, "child", "grandchild", FixedClock(kNow));
  // Re-adding an existing pair keeps a single row, and the later created_at replaces the first
  // one, as read back below.
  dependency::add_arc(db, "parent-1", "child", FixedClock(kNow + 1h));

  // Only direct parents are returned: grandchild's arc does not make it a parent of child, and a
  // node with no incoming arcs gives an empty list.
  auto parents = dependency::query_parent_ids(folders_, "child");
  std::sort(parents.begin(), parents.end());
  EXPECT_EQ(parents, (std::vector<std::string>{"parent-1", "parent-2"}));
  EXPECT_TRUE(dependency::query_parent_ids(folders_, "parent-1").empty());

  auto arc = db.prepare(
      "SELECT count(*), max(created_at) FROM workspace_dependencies WHERE parent_id = 'parent-1'");
  ASSERT_TRUE(arc.step());
  EXPECT_EQ(arc.column_int64(0), 1);
  EXPECT_EQ(arc.column_text(1), "2026-03-10T13:00:00+00:00");
}

TEST_F(DependencyTest, RecentMutationsFromCutOffNewestFirst) {
  {
    auto db = dependency::open_dependency_index(folders_);
    snapshot(db, "p", "at_cut_off", "2026-03-08T12:00:00+00:00");
    snapshot(db, "p", "just_before", "2026-03-08T11:59:59.999+00:00");
    snapshot(db, "p", "newest", "2026-03-10T11:00:00+00:00");
    snapshot(db, "p", "middle", "2026-03-09T00:00:00+00:00");
    snapshot(db, "p", "never_changed", std::nullopt);
    snapshot(db, "other", "elsewhere", "2026-03-10T11:30:00+00:00");
    snapshot(db, "p", "ancient", "1700-01-01T00:00:00+00:00");
    snapshot(db, "p", "future", "2200-01-01T00:00:00+00:00");
  }
  const FixedClock clock(kNow);
  // Lists the symbol names returned for a window given in hours, in the order returned.
  const auto names = [&](std::int64_t window) {
    std::vector<std::string> out;
    for (const auto& m : dependency::query_recent_mutations(folders_, "p", window, clock)) {
      out.push_back(m.symbol_name);
    }
    return out;
  };

  // The cut-off is exactly 48 hours before now. A row stamped at the cut-off is kept, and one a
  // millisecond earlier is not. Rows with NULL changed_at and rows of other projects never appear.
  // Stamps after now are kept and sort first.
  const auto recent = dependency::query_recent_mutations(folders_, "p", 48, clock);
  ASSERT_EQ(recent.size(), 4u);
  EXPECT_EQ(recent[1], (RecentMutation{"newest", "function", "2026-03-10T11:00:00+00:00"}));
  EXPECT_EQ(names(48), (std::vector<std::string>{"future", "newest", "middle", "at_cut_off"}));
  // A zero window puts the cut-off at now, so only the row stamped in the future remains.
  EXPECT_EQ(names(0), (std::vector<std::string>{"future"}));
  // Windows past the clock's range saturate instead of overflowing.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // Both windows reach past the earliest stamp, so all six timed rows of "p" come back.
  EXPECT_EQ(names(kMax).size(), 6u);
  EXPECT_EQ(names(3'000'000).size(), 6u);
  EXPECT_EQ(names(2'200'000).size(), 5u);  // back to 1775: "ancient" falls outside
  // Negative windows move the cut-off after now; a large enough one passes even the future row, so
  // nothing is returned.
  EXPECT_TRUE(names(kMin).empty());
  EXPECT_TRUE(names(-2'200'000).empty());
  EXPECT_TRUE(dependency::query_recent_mutations(folders_, "nobody", 48, clock).empty());
}

TEST_F(DependencyTest, SnapshotUpsertStampsOnlyRealChanges) {
  auto db = dependency::open_dependency_index(folders_);
  // Upserts the single "run" row, checks that there is still one row holding the given hash and
  // sighting time, and returns its changed_at.
  const auto write = [&](const char* hash, const char* seen, std::optional<std::string> changed) {
    dependency::upsert_signature_snapshot(db, {"p", "run", "function", hash, seen, changed});
    auto row = db.prepare(
        "SELECT count(*), max(signature_hash), max(last_seen_at), max(changed_at) FROM "
        "signature_snapshots");
    EXPECT_TRUE(row.step());
    EXPECT_EQ(row.column_int64(0), 1);
    EXPECT_EQ(row.column_text(1), hash);
    EXPECT_EQ(row.column_text(2), seen);
    return row.column_optional_text(3);
  };
  // A first write with no change time leaves changed_at NULL, and the same hash only moves
  // last_seen_at. A new hash stores its change time, and a later sighting with no change time
  // keeps it.
  EXPECT_EQ(write("h1", "t1", std::nullopt), std::nullopt);
  EXPECT_EQ(write("h1", "t2", std::nullopt), std::nullopt);
  EXPECT_EQ(write("h2", "t3", "t3"), "t3");
  EXPECT_EQ(write("h2", "t4", std::nullopt), "t3");
}

}  // namespace
}  // namespace korvel
