// `power-up` over an index whose full-text index has drifted from its rows: the write that SQLite
// refuses as malformed mends the index and the run goes on, so that diagnose finds it sound.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "core/index/local_index.hpp"
#include "core/paths/paths.hpp"
#include "support/run_arm.hpp"
#include "support/scratch.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using testing::write_file;

TEST(PowerUpMend, ADamagedFullTextIndexIsRebuiltAndThePowerUpSucceeds) {
  ScratchDir scratch;
  const fs::path root = scratch / "proj";
  // More files than one chunk sends through the triggers, and one file alone.
  for (const int files : {40, 1}) {
    SCOPED_TRACE(files);
    fs::remove_all(root);
    for (int i = 0; i < files; ++i) {
      write_file(root / ("m" + std::to_string(i) + ".py"),
                 "def func_" + std::to_string(i) + "():\n    return " + std::to_string(i) + "\n");
    }
    const auto run = [&](const std::vector<std::string>& args) {
      return testing::run_arm(args, {.cwd = root,
                                     .home = scratch / "home",
                                     .config = scratch / "config",
                                     .knowledge = scratch / "ki",
                                     .settings = {.path = std::string("/usr/bin:/bin")}});
    };
    ASSERT_EQ(run({"power-up", "."}).exit_code, 0);
    {
      // Every row un-indexed once more, as a double removal leaves the index.
      sqlite::Database db = local_index::bootstrap_local_index(root);
      db.exec(
          "INSERT INTO memory_fts(memory_fts, rowid, id, content, symbol_name, symbol_type, "
          "file_path, semantic_intent) SELECT 'delete', rowid, id, content, symbol_name, "
          "symbol_type, file_path, semantic_intent FROM memory_units");
      ASSERT_TRUE(local_index::check_integrity(db).has_value());
    }
    // Every file changed, so that the run writes them (files whose rows are current are kept).
    for (int i = 0; i < files; ++i) {
      write_file(root / ("m" + std::to_string(i) + ".py"),
                 "def func_" + std::to_string(i) + "():\n    return -" + std::to_string(i) + "\n");
    }
    const testing::RunResult again = run({"power-up", "."});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_NE(again.out.find("  ✓ Indexed " + std::to_string(files) + " file(s), " +
                             std::to_string(files) + " symbol(s)\n"),
              std::string::npos)
        << again.out;

    sqlite::Database db = local_index::bootstrap_local_index(root);
    EXPECT_EQ(local_index::check_integrity(db), std::nullopt);
    EXPECT_EQ(local_index::full_text_search(db, "func_0", local_index::QueryForm::Mcp).size(), 2u);
    const testing::RunResult report = run({"diagnose"});
    EXPECT_NE(report.out.find("memory units indexed"), std::string::npos) << report.out;
  }
}

// A re-run over files whose rows are current writes nothing, so no write meets the damage: the
// run checks the full-text index itself and rebuilds it, as diagnose's advice promises.
TEST(PowerUpMend, ARunThatRewritesNothingStillMendsTheFullTextIndex) {
  ScratchDir scratch;
  const fs::path root = scratch / "proj";
  for (int i = 0; i < 3; ++i) {
    write_file(root / ("m" + std::to_string(i) + ".py"),
               "def func_" + std::to_string(i) + "():\n    return " + std::to_string(i) + "\n");
  }
  const auto run = [&](const std::vector<std::string>& args) {
    return testing::run_arm(args, {.cwd = root,
                                   .home = scratch / "home",
                                   .config = scratch / "config",
                                   .knowledge = scratch / "ki",
                                   .settings = {.path = std::string("/usr/bin:/bin")}});
  };
  ASSERT_EQ(run({"power-up", "."}).exit_code, 0);
  const testing::RunResult sound = run({"power-up", "."});
  ASSERT_EQ(sound.exit_code, 0) << sound.err;
  EXPECT_EQ(sound.out.find("damaged"), std::string::npos) << sound.out;
  {
    sqlite::Database db = local_index::bootstrap_local_index(root);
    db.exec(
        "INSERT INTO memory_fts(memory_fts, rowid, id, content, symbol_name, symbol_type, "
        "file_path, semantic_intent) SELECT 'delete', rowid, id, content, symbol_name, "
        "symbol_type, file_path, semantic_intent FROM memory_units");
    ASSERT_TRUE(local_index::check_integrity(db).has_value());
  }
  const testing::RunResult again = run({"power-up", "."});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE(again.out.find("  ✓ Indexed 3 file(s), 3 symbol(s)\n"), std::string::npos) << again.out;
  sqlite::Database db = local_index::bootstrap_local_index(root);
  EXPECT_EQ(local_index::check_integrity(db), std::nullopt);
  EXPECT_EQ(local_index::full_text_search(db, "func_1", local_index::QueryForm::Mcp).size(), 2u);
}

}  // namespace
}  // namespace korvel
