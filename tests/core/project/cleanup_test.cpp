#include "core/project/cleanup.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "support/scratch.hpp"

namespace korvel {
namespace {

using testing::ScratchDir;
namespace fs = std::filesystem;

std::string error_message(const fs::path& path) {
  try {
    cleanup::vacuum_database(path);
  } catch (const ContextError& error) {
    return error.message();
  }
  return "(no error)";
}

TEST(Cleanup, MissingFileSucceedsAndCreatesNothing) {
  ScratchDir scratch;
  cleanup::vacuum_database(scratch / "absent.sqlite");
  cleanup::vacuum_database(scratch / "no/such/folder/index.sqlite");
  EXPECT_TRUE(fs::is_empty(scratch.path()));
}

TEST(Cleanup, CompactsAndAnalyzes) {
  ScratchDir scratch;
  const fs::path path = scratch / "index.sqlite";
  {
    sqlite::Database db = sqlite::Database::open(path, {.create_if_missing = true});
    db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT); CREATE INDEX t_body ON t(body);");
    db.exec("BEGIN");
    for (int i = 0; i < 300; ++i) {
      db.prepare("INSERT INTO t (body) VALUES (?1)")
          .bind(1, std::to_string(i) + std::string(2000, 'x'))
          .run();
    }
    db.exec("COMMIT");
    db.exec("DELETE FROM t WHERE id > 10");
  }
  const auto before = fs::file_size(path);
  cleanup::vacuum_database(path);
  EXPECT_LT(fs::file_size(path), before / 10);

  sqlite::Database db = sqlite::Database::open(path);
  EXPECT_TRUE(db.table_exists("sqlite_stat1"));
  sqlite::Statement count = db.prepare("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(count.step());
  EXPECT_EQ(count.column_int64(0), 10);
}

TEST(Cleanup, FailuresAreReported) {
  ScratchDir scratch;
  const fs::path junk = scratch / "junk.sqlite";
  testing::write_file(junk, std::string(4096, 'j'));
  EXPECT_EQ(error_message(junk), "file is not a database");
  EXPECT_EQ(testing::read_file(junk), std::string(4096, 'j'));

  fs::create_directories(scratch / "folder.sqlite");
  EXPECT_EQ(error_message(scratch / "folder.sqlite"), "unable to open database file");

  // Another connection keeps the file busy for longer than the 1.5 s timeout.
  const fs::path busy = scratch / "busy.sqlite";
  sqlite::Database holder = sqlite::Database::open(busy, {.create_if_missing = true});
  holder.exec("CREATE TABLE t (x); BEGIN IMMEDIATE; INSERT INTO t VALUES (1);");
  EXPECT_EQ(error_message(busy), "database is locked");
  holder.exec("COMMIT");
}

}  // namespace
}  // namespace korvel
