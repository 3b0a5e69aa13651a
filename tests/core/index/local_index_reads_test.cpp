#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "core/index/local_index.hpp"
#include "core/paths/paths.hpp"
#include "support/scratch.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using namespace std::string_literals;

// File rows with equal times, rows without a path, symbols and a commit: every look-up through
// a kept reader must give what the one-shot look-up gives on a fresh handle.
class IndexReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(paths::korvel_dir(root_));
    sqlite::Database db = local_index::bootstrap_local_index(root_);
    const std::vector<std::array<std::string, 3>> files = {
        {"/p/src/main.rs", "main body", "2025-01-01T00:00:00+00:00"},
        {"/p/src/Main.rs.bak", "backup body", "2025-01-01T00:00:00+00:00"},
        {"/p/lib/src/main.rs", "lib body", "2025-01-01T00:00:00+00:00"},
        {"/p/src/old_main.rs", "old body", "2024-01-01T00:00:00+00:00"},
        {"/p/docs/café.md", "menu", "2025-01-01T00:00:00+00:00"},
        {"/p/src/a_b.rs", "underscore", "2026-01-01T00:00:00+00:00"},
        {"/p/src/axb.rs", "x", "2026-01-01T00:00:00+00:00"},
        {"/p/bad\xC3(.rs", "ill-formed", "2023-01-01T00:00:00+00:00"},
    };
    int n = 0;
    for (const auto& [path, content, time] : files) {
      db.prepare(
            "INSERT INTO memory_units (id, unit_type, file_path, language, content, created_at, "
            "updated_at) VALUES (?1, 'file', ?2, 'rust', ?3, ?4, ?4)")
          .bind_all("f" + std::to_string(++n), path, content, time)
          .run();
      db.prepare(
            "INSERT INTO memory_units (id, unit_type, file_path, symbol_name, content, "
            "created_at, updated_at) VALUES (?1, 'function', ?2, 'main', 'fn main()', ?3, ?3)")
          .bind_all("s" + std::to_string(n), path, "2027-01-01T00:00:00+00:00")
          .run();
    }
    db.exec(
        "INSERT INTO memory_units (id, unit_type, content, created_at, updated_at) VALUES "
        "('nopath', 'file', 'no path', 't', '2028-01-01T00:00:00+00:00'), "
        "('commit', 'git_commit', 'commit main.rs', 't', '2029-01-01T00:00:00+00:00')");
  }

  std::string plan() {
    sqlite::Database db = local_index::bootstrap_local_index(root_);
    sqlite::Statement statement = db.prepare(
        "EXPLAIN QUERY PLAN SELECT file_path, content, language FROM memory_units "
        "WHERE unit_type = 'file' AND file_path LIKE ?1 ESCAPE '\\' "
        "ORDER BY updated_at DESC, rowid DESC LIMIT 1");
    std::string steps;
    while (statement.step()) steps += statement.column_text(3) + ";";
    return steps;
  }

  static std::string shown(const std::optional<local_index::IndexedFile>& file) {
    return file ? file->file_path + "|" + file->content + "|" + file->language.value_or("-")
                : "none";
  }

  // The look-up of each partial path on a kept reader, beside the one-shot look-up.
  void expect_same_answers() {
    const std::vector<std::string> partials = {
        "",
        "main",
        "MAIN.RS",
        "src/main.rs",
        "lib/",
        "a_b",
        "a%b",
        "_",
        "%",
        "café",
        "CAFÉ",
        "\xC3(",
        "\xC3",
        ".rs.",
        "zzz",
        "main.rs\0x"s,
        "ain.r",
        "s/_",
        "%.md",
        "old",
        "old\0zzzzzzz"s,
        "OLD_main",
        std::string(60000, 'a'),
    };
    local_index::IndexReader reader(*local_index::open_index_if_present(root_));
    for (int round = 0; round < 2; ++round) {  // the second round on the kept statements
      reader.begin_read();
      for (const std::string& partial : partials) {
        sqlite::Database fresh = *local_index::open_index_if_present(root_);
        std::string expected, got;
        try {
          expected = shown(local_index::find_file_by_partial_path(fresh, partial));
        } catch (const ContextError& error) {
          expected = "error: " + error.message();
        }
        try {
          got = shown(reader.find_file_by_partial_path(partial));
        } catch (const ContextError& error) {
          got = "error: " + error.message();
        }
        EXPECT_EQ(got, expected) << "'" << partial.substr(0, 20) << "'";
      }
      reader.end_read();
    }
  }

  ScratchDir scratch_;
  fs::path root_ = scratch_ / "project";
};

TEST_F(IndexReaderTest, PartialPathLookUpsEqualSqlitesUnderBothPlans) {
  // With symbol rows beside the files the type index is used; statistics of an index of file
  // rows only make the update-time index the plan. Equally new rows go to the later written
  // under either.
  const std::string with_symbols = plan();
  expect_same_answers();
  {
    sqlite::Database db = local_index::bootstrap_local_index(root_);
    db.exec("DELETE FROM memory_units WHERE unit_type != 'file'; ANALYZE;");
  }
  ASSERT_NE(plan(), with_symbols);
  expect_same_answers();
}

// The path a tool names: the file at that path below the root (or at that absolute path) first,
// then the newest whose path ends with it after a "/", then the newest that holds it as text,
// wildcards and case-folded ASCII letters included literally. Nothing for an empty argument.
TEST_F(IndexReaderTest, PathLookUpPrefersTheExactPathThenTheEndThenTheText) {
  const std::string root = root_.string();
  {
    sqlite::Database db = local_index::bootstrap_local_index(root_);
    db.exec("DELETE FROM memory_units");
    int n = 0;
    for (const auto& [path, time] : std::vector<std::pair<std::string, std::string>>{
             {root + "/src/app.py", "2025-01-01T00:00:00+00:00"},
             {root + "/tests/multiapp.py", "2026-01-01T00:00:00+00:00"},
             {root + "/src/a_b.py", "2025-01-01T00:00:00+00:00"},
             {root + "/src/azb.rs", "2026-01-01T00:00:00+00:00"},
             {root + "/lib/src/app.py", "2027-01-01T00:00:00+00:00"},
             {root + "/src/main.rs", "2025-01-01T00:00:00+00:00"},
             {root + "/old/src/main.rs", "2024-01-01T00:00:00+00:00"},
             {root + "/docs/100%.md", "2024-01-01T00:00:00+00:00"},
             {root + "/docs/1000.md", "2026-01-01T00:00:00+00:00"},
         }) {
      db.prepare(
            "INSERT INTO memory_units (id, unit_type, file_path, language, content, created_at, "
            "updated_at) VALUES (?1, 'file', ?2, 'x', ?2, ?3, ?3)")
          .bind_all("f" + std::to_string(++n), path, time)
          .run();
    }
  }
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"src/app.py", root + "/src/app.py"},  // the path below the root, over a newer end
      {"app.py", root + "/lib/src/app.py"},  // the newest end, never multiapp.py
      {"src/a_b", root + "/src/a_b.py"},     // `_` is no wildcard
      {"main.rs", root + "/src/main.rs"},    // the newer of two ends
      {root + "/old/src/main.rs", root + "/old/src/main.rs"},  // an absolute path
      {"100%", root + "/docs/100%.md"},                        // `%` is no wildcard
      {"MULTIAPP", root + "/tests/multiapp.py"},               // text in either case
      {"", "none"},
      {"nowhere.py", "none"},
  };
  local_index::IndexReader reader(*local_index::open_index_if_present(root_));
  reader.begin_read();
  for (const auto& [partial, expected] : cases) {
    sqlite::Database fresh = *local_index::open_index_if_present(root_);
    const auto found = local_index::find_file_by_partial_path(fresh, partial);
    EXPECT_EQ(found ? found->file_path : "none", expected) << partial;
    const auto kept = reader.find_file_by_partial_path(partial);
    EXPECT_EQ(kept ? kept->file_path : "none", expected) << partial << " (kept reader)";
  }
  reader.end_read();
}

TEST_F(IndexReaderTest, RowsOfUnexpectedTypesAreLeftToSqlite) {
  {
    sqlite::Database db = local_index::bootstrap_local_index(root_);
    db.exec(
        "INSERT INTO memory_units (id, unit_type, file_path, content, created_at, updated_at) "
        "VALUES ('blob', 'file', CAST('/p/src/main.rs' AS BLOB), 'blob body', 't', "
        "'2030-01-01T00:00:00+00:00'), ('when', 'file', '/p/src/main.rs', 'blob time', 't', "
        "CAST('2031-01-01' AS BLOB))");
  }
  expect_same_answers();
}

TEST_F(IndexReaderTest, SymbolDefinitionsEqualSqlites) {
  {
    sqlite::Database db = local_index::bootstrap_local_index(root_);
    // Rows named alike out of rowid order of their times, a blob name, a name with a NUL.
    db.exec(
        "INSERT INTO memory_units (id, unit_type, file_path, symbol_name, content, "
        "semantic_intent, language, created_at, updated_at) VALUES "
        "('b1', 'function', '/p/x.rs', CAST('main' AS BLOB), 'blob', NULL, NULL, 't', 't'), "
        "('n1', 'struct', '/p/y.rs', 'Main', 'struct Main', 'doc', 'rust', 't', 't'), "
        "('z1', 'function', NULL, 'ma' || char(0) || 'in', 'nul', '', 'rust', 't', 't')");
  }
  const std::vector<std::string> names = {"main", "Main", "MAIN", "ma\0in"s, "ma", "", "menu"};
  local_index::IndexReader reader(*local_index::open_index_if_present(root_));
  reader.begin_read();
  for (const std::string& name : names) {
    sqlite::Database fresh = *local_index::open_index_if_present(root_);
    const std::vector<local_index::SymbolDefinition> expected =
        local_index::find_symbol_definitions(fresh, name);
    const std::vector<local_index::SymbolDefinition> got = reader.find_symbol_definitions(name);
    ASSERT_EQ(got.size(), expected.size()) << name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].file_path + got[i].content + got[i].unit_type +
                    got[i].semantic_intent.value_or("-") + got[i].language.value_or("-"),
                expected[i].file_path + expected[i].content + expected[i].unit_type +
                    expected[i].semantic_intent.value_or("-") + expected[i].language.value_or("-"))
          << name << " #" << i;
    }
  }
  reader.end_read();
}

TEST_F(IndexReaderTest, ASnapshotSeesCommitsOfOtherConnectionsOnlyWhenItBegins) {
  local_index::IndexReader reader(*local_index::open_index_if_present(root_));
  EXPECT_FALSE(reader.begin_read());
  // Equally new: the later written.
  EXPECT_EQ(shown(reader.find_file_by_partial_path("src/a")), "/p/src/axb.rs|x|rust");
  {
    sqlite::Database db = local_index::bootstrap_local_index(root_);
    db.exec("UPDATE memory_units SET updated_at = '2020' WHERE file_path = '/p/src/axb.rs'");
  }
  // Within the snapshot the old state holds; the next one reports the change and reads anew.
  EXPECT_EQ(shown(reader.find_file_by_partial_path("src/a")), "/p/src/axb.rs|x|rust");
  reader.end_read();
  EXPECT_TRUE(reader.begin_read());
  EXPECT_EQ(shown(reader.find_file_by_partial_path("src/a")), "/p/src/a_b.rs|underscore|rust");
  reader.end_read();
  EXPECT_FALSE(reader.begin_read());
  reader.end_read();
}

}  // namespace
}  // namespace korvel
