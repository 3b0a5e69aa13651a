#include "base/sqlite.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "support/errors.hpp"
#include "support/scratch.hpp"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using testing::error_of;

// Counts to a billion: seconds of work that never returns a row before it is done.
constexpr std::string_view kSlowQuery =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000000) "
    "SELECT count(*) FROM n";

class SqliteTest : public ::testing::Test {
 protected:
  testing::ScratchDir scratch_;
  sqlite::Database db_ =
      sqlite::Database::open(scratch_ / "test.sqlite", {.create_if_missing = true});
};

TEST_F(SqliteTest, TimeLimitInterruptsALongStatementAndEndsWithItsScope) {
  {
    sqlite::TimeLimit limit(db_, 20ms);
    EXPECT_FALSE(limit.fired());
    EXPECT_EQ(error_of([&] { db_.prepare(kSlowQuery).step(); }), "interrupted");
    EXPECT_TRUE(limit.fired());
  }
  // The handle stays usable, and without a limit nothing is interrupted.
  sqlite::Statement quick = db_.prepare(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
      "SELECT count(*) FROM n");
  ASSERT_TRUE(quick.step());
  EXPECT_EQ(quick.column_int64(0), 100000);
}

TEST_F(SqliteTest, LossyTextReplacesIllFormedBytesAndKeepsNull) {
  db_.exec("CREATE TABLE t (a TEXT, b TEXT)");
  db_.prepare("INSERT INTO t VALUES (?1, NULL)").bind(1, std::string_view("ok \xff\xc3 é")).run();
  sqlite::Statement row = db_.prepare("SELECT a, b FROM t");
  ASSERT_TRUE(row.step());
  EXPECT_EQ(row.column_text(0), "ok \xff\xc3 é");  // the exact bytes stay readable
  EXPECT_EQ(row.column_text_lossy(0), "ok \uFFFD\uFFFD é");
  EXPECT_EQ(row.column_optional_text_lossy(1), std::nullopt);
}

}  // namespace
}  // namespace korvel
