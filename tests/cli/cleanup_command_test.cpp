// The `cleanup` command, run in-process through its row, and once as the built binary.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "base/style.hpp"
#include "cli/banner.hpp"
#include "core/index/local_index.hpp"
#include "core/paths/paths.hpp"
#include "core/project/cleanup.hpp"
#include "core/project/intent.hpp"
#include "core/project/manifest.hpp"
#include "core/registry/project_manager.hpp"
#include "support/clock.hpp"
#include "support/folders.hpp"
#include "support/index_rows.hpp"
#include "support/run_arm.hpp"
#include "support/scratch.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

const SystemTime kNow = rfc3339::parse("2026-03-10T12:00:00Z");

constexpr const char* kHead = "\n⚙ Running storage maintenance & vacuum protocol...\n\n";
constexpr const char* kTail = "\n✓ Maintenance protocols complete. Storage optimized.\n\n";

// A valid focus list of exactly `size` bytes: one old entry, one of the last week, then blanks.
std::string focus_log_of_size(std::size_t size) {
  const std::string text = intent::serialize_log(
      {.updated_at = "2026-03-01T00:00:00+00:00",
       .entries = {
           {.file_path = "old.py", .score = 10, .last_modified = "2026-02-01T00:00:00+00:00"},
           {.file_path = "new.py", .score = 100, .last_modified = "2026-03-09T00:00:00+00:00"}}});
  return text + std::string(size - text.size(), ' ');
}

class CleanupCommandTest : public ::testing::Test {
 protected:
  CleanupCommandTest() : colour_was_(style::enabled()) {
    style::set_enabled(false);
    banner_ = cli::banner_text();
    fs::create_directories(home());
    fs::create_directories(root());
    fs::create_directories(paths::korvel_dir(root()));
    const auto manifest = manifest::new_manifest("api", root(), "rust");
    manifest::save(manifest, root());
    project_manager::register_project(testing::folders_at(home()), Settings{}, manifest);
    local_index::bootstrap_local_index(root());
  }
  ~CleanupCommandTest() override { style::set_enabled(colour_was_); }

  fs::path home() const { return scratch_ / "home"; }
  fs::path root() const { return scratch_ / "work" / "api"; }
  fs::path global_db() const { return home() / ".korvel" / "global_index.sqlite"; }
  fs::path log() const { return intent::intent_log_path(root()); }
  fs::path old_log() const { return cleanup::old_intent_log_path(root()); }

  testing::RunResult run(const fs::path& cwd) const {
    return testing::run_arm({"cleanup"}, {.cwd = cwd, .home = home(), .clock = &clock_});
  }
  std::string after_banner(const testing::RunResult& result) const {
    EXPECT_EQ(result.out.rfind(banner_, 0), 0u) << result.out;
    return result.out.substr(std::min(banner_.size(), result.out.size()));
  }

  ScratchDir scratch_;
  bool colour_was_;
  std::string banner_;
  testing::FixedClock clock_{kNow};
};

TEST_F(CleanupCommandTest, EveryStepSucceedsWithoutALog) {
  const auto result = run(root());
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(after_banner(result), std::string(kHead) +
                                      "  Optimizing global registry database... Success\n"
                                      "  Optimizing local index database... Success\n"
                                      "  Evaluating log rotation policy... Success\n" +
                                      kTail);
  EXPECT_FALSE(fs::exists(log()));
  // Both databases were analysed.
  for (const fs::path& db_path : {global_db(), paths::local_index_path(root())}) {
    EXPECT_TRUE(sqlite::Database::open(db_path).table_exists("sqlite_stat1")) << db_path;
  }
}

TEST_F(CleanupCommandTest, MissingDatabasesAreCompactedAsNothingAndNotCreated) {
  fs::remove(global_db());
  fs::remove(paths::local_index_path(root()));
  const auto result = run(root());
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(fs::exists(global_db()));
  EXPECT_FALSE(fs::exists(paths::local_index_path(root())));
}

TEST_F(CleanupCommandTest, RotatesOnlyALogAboveTenMebibytes) {
  const std::string at_limit = focus_log_of_size(10'485'760);
  write_file(log(), at_limit);
  const auto untouched = run(root());
  ASSERT_EQ(untouched.exit_code, 0) << untouched.err;
  EXPECT_NE(untouched.out.find("  Evaluating log rotation policy... Success\n"), std::string::npos)
      << untouched.out;
  EXPECT_EQ(read_file(log()), at_limit);
  EXPECT_FALSE(fs::exists(old_log()));

  const std::string above = focus_log_of_size(10'485'761);
  write_file(log(), above);
  const auto rotated = run(root());
  ASSERT_EQ(rotated.exit_code, 0) << rotated.err;
  EXPECT_NE(rotated.out.find("  Evaluating log rotation policy...   ⚠ Intent log size exceeds "
                             "10MB (10485761 bytes). Rotating...\n"
                             "  ✓ Intent log rotated and filtered to 7-day cutoff.\n"
                             "Success\n"),
            std::string::npos)
      << rotated.out;
  EXPECT_EQ(read_file(old_log()), above);
  const auto kept = intent::load_log(root());
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->updated_at, "2026-03-10T12:00:00+00:00");
  ASSERT_EQ(kept->entries.size(), 1u);
  EXPECT_EQ(kept->entries[0].file_path, "new.py");
}

TEST_F(CleanupCommandTest, ALockedRegistryFailsItsStepOnly) {
  write_file(log(), focus_log_of_size(10'485'761));
  sqlite::Database holder = sqlite::Database::open(global_db());
  holder.exec("BEGIN EXCLUSIVE");

  const auto result = run(root());
  // The failed step ends the run with a failure naming it; the later steps ran and stay done.
  ASSERT_EQ(result.exit_code, 1) << result.err;
  const std::string shown = after_banner(result);
  EXPECT_TRUE(shown.ends_with("\n✗ Maintenance incomplete. Failed: global registry.\n\n")) << shown;
  EXPECT_EQ(shown.find("Maintenance protocols complete"), std::string::npos) << shown;
  EXPECT_NE(shown.find("  Optimizing global registry database... Failed\n"
                       "  Optimizing local index database... Success\n"
                       "  Evaluating log rotation policy... "),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("rotated and filtered to 7-day cutoff.\nSuccess\n"), std::string::npos)
      << shown;
  EXPECT_EQ(result.err, "    Error: database is locked\n");
  holder.exec("ROLLBACK");
}

TEST_F(CleanupCommandTest, AFailedCopyFailsTheLogStepAndKeepsTheLog) {
  const std::string above = focus_log_of_size(10'485'761);
  write_file(log(), above);
  fs::create_directories(old_log() / "in-the-way");
  const auto result = run(root());
  ASSERT_EQ(result.exit_code, 1) << result.err;
  EXPECT_TRUE(result.out.ends_with("\n✗ Maintenance incomplete. Failed: log rotation.\n\n"))
      << result.out;
  EXPECT_NE(result.out.find("Rotating...\nFailed\n"), std::string::npos) << result.out;
  EXPECT_EQ(result.err.rfind("    Error: Failed to copy ", 0), 0u) << result.err;
  EXPECT_EQ(read_file(log()), above);
}

// A local index whose full-text index has drifted from its rows fails the local step with the
// check's finding, after the compaction; the other steps still succeed.
TEST_F(CleanupCommandTest, ADamagedFullTextIndexFailsTheLocalStep) {
  {
    sqlite::Database db = local_index::bootstrap_local_index(root());
    write_file(root() / "a.py", "def f():\n    return 1\n");
    testing::index_rows(db, root() / "a.py", "h", {});
    db.exec(
        "INSERT INTO memory_fts(memory_fts, rowid, id, content, symbol_name, symbol_type, "
        "file_path, semantic_intent) SELECT 'delete', rowid, id, content, symbol_name, "
        "symbol_type, file_path, semantic_intent FROM memory_units");
  }
  const auto result = run(root());
  ASSERT_EQ(result.exit_code, 1) << result.err;
  const std::string shown = after_banner(result);
  EXPECT_NE(shown.find("  Optimizing global registry database... Success\n"
                       "  Optimizing local index database... Failed\n"
                       "  Evaluating log rotation policy... Success\n"),
            std::string::npos)
      << shown;
  EXPECT_TRUE(shown.ends_with("\n✗ Maintenance incomplete. Failed: local index.\n\n")) << shown;
  EXPECT_EQ(result.err,
            "    Error: Full-text index is damaged (database disk image is malformed) — run "
            "`korvel power-up` to rebuild it\n");
}

TEST_F(CleanupCommandTest, OutsideAProjectFailsBeforePrinting) {
  fs::create_directories(scratch_ / "work" / "none");
  const auto result = run(scratch_ / "work" / "none");
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(after_banner(result), "");
  EXPECT_NE(result.err.find("No Korvel project detected"), std::string::npos) << result.err;
}

TEST(CleanupE2e, BinaryCompactsAProject) {
  ScratchDir home;
  ScratchDir work;
  fs::create_directories(paths::korvel_dir(work.path()));
  local_index::bootstrap_local_index(work.path());
  const auto result =
      testing::run_korvel({"cleanup"}, work.path(), {{"HOME", home.path().string()}});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.out.find("Optimizing local index database... Success"), std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("Maintenance protocols complete. Storage optimized."),
            std::string::npos)
      << result.out;
  EXPECT_FALSE(fs::exists(home.path() / ".korvel"));
}

}  // namespace
}  // namespace korvel
