// The full-text index stays in step with its rows through every chunk write, its check finds an
// index that has drifted, and a chunk write mends one.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "core/index/local_index.hpp"
#include "core/paths/paths.hpp"
#include "support/scratch.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using parser::ParsedSymbol;
using parser::SymbolKind;
using testing::ScratchDir;

std::int64_t count(sqlite::Database& db, const std::string& sql) {
  sqlite::Statement statement = db.prepare(sql);
  EXPECT_TRUE(statement.step());
  return statement.column_int64(0);
}

// The row total FTS5 keeps beside its index (the first varint of its averages record), which
// rises and falls with every row indexed and un-indexed: a row un-indexed twice shows here.
std::int64_t fts_row_total(sqlite::Database& db) {
  sqlite::Statement statement = db.prepare("SELECT block FROM memory_fts_data WHERE id = 1");
  if (!statement.step()) return 0;
  const std::string block = statement.column_text(0);
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < block.size() && i < 9; ++i) {
    const auto byte = static_cast<unsigned char>(block[i]);
    if (i == 8) return static_cast<std::int64_t>((value << 8) | byte);
    value = (value << 7) | (byte & 0x7f);
    if ((byte & 0x80) == 0) break;
  }
  return static_cast<std::int64_t>(value);
}

class FullTextIntegrityTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(paths::korvel_dir(scratch_.path())); }

  local_index::PreparedFile file(const std::string& name, const std::string& word) const {
    const fs::path path = scratch_ / name;
    return local_index::prepare_file(path, "h-" + word,
                                     {ParsedSymbol{.name = "f_" + word,
                                                   .language = "rust",
                                                   .signature = "fn f_" + word + "()",
                                                   .doc_comment = "/// about " + word,
                                                   .start_line = 1,
                                                   .end_line = 1,
                                                   .kind = SymbolKind::Function}},
                                     std::string("fn f_" + word + "() { " + word + " common }\n"));
  }
  std::string path_of(const std::string& name) const { return (scratch_ / name).string(); }

  void write_chunk(sqlite::Database& db, const std::vector<local_index::PreparedFile>& files,
                   const std::vector<local_index::RowRemoval>& removals) {
    local_index::ChunkWrite write(db);
    write.commit(files, removals);
  }

  // The index is sound and its totals count exactly the rows it indexes.
  void expect_in_step(sqlite::Database& db) {
    EXPECT_EQ(local_index::check_integrity(db), std::nullopt);
    EXPECT_EQ(fts_row_total(db), count(db, "SELECT count(*) FROM memory_units"));
  }

  ScratchDir scratch_;
};

// A folder that goes (rm -rf, a checkout of a branch without it) is removed together with each of
// its files, in one chunk, beside rows that stay: below, at and above the number of entries a
// chunk still sends through the triggers. A file written again below the removed folder in the
// same chunk is counted once too.
TEST_F(FullTextIntegrityTest, FolderRemovalsUnindexEveryRowOnce) {
  for (const int size : {1, 8, 13, 14, 15, 40}) {
    for (const bool rewritten : {false, true}) {
      SCOPED_TRACE(std::to_string(size) + (rewritten ? " with a file written again" : ""));
      fs::remove(paths::local_index_path(scratch_.path()));
      sqlite::Database db = local_index::bootstrap_local_index(scratch_.path());
      std::vector<local_index::PreparedFile> before;
      for (int i = 0; i < 5; ++i)
        before.push_back(file("other/o" + std::to_string(i) + ".rs", "o" + std::to_string(i)));
      for (int i = 0; i < size; ++i)
        before.push_back(file("dir/sub/f" + std::to_string(i) + ".rs", "f" + std::to_string(i)));
      write_chunk(db, before, {});
      expect_in_step(db);

      std::vector<local_index::RowRemoval> removals;
      for (int i = 0; i < size; ++i)
        removals.push_back({path_of("dir/sub/f" + std::to_string(i) + ".rs")});
      removals.push_back({path_of("dir/sub"), true});
      removals.push_back({path_of("dir"), true});
      std::vector<local_index::PreparedFile> files;
      if (rewritten) files.push_back(file("dir/sub/f0.rs", "again"));
      write_chunk(db, files, removals);

      expect_in_step(db);
      EXPECT_EQ(count(db, "SELECT count(*) FROM memory_units"), rewritten ? 12 : 10);
      EXPECT_EQ(local_index::full_text_search(db, "o3", local_index::QueryForm::Mcp).size(), 2u);
      EXPECT_EQ(local_index::full_text_search(db, "f1", local_index::QueryForm::Mcp).size(), 0u);

      // Later writes, small and large, keep working on the index the removal left.
      std::vector<local_index::PreparedFile> later;
      for (int i = 0; i < 20; ++i)
        later.push_back(file("other/o" + std::to_string(i % 5) + ".rs", "n" + std::to_string(i)));
      write_chunk(db, later, {});
      write_chunk(db, {file("other/o1.rs", "last")}, {{path_of("other/o2.rs")}});
      expect_in_step(db);
    }
  }
}

// An index un-indexed once more than it was indexed (every row, as a double removal leaves it):
// the check reports it, and a chunk write, through the triggers or in bulk, rebuilds it from the
// rows and writes its own rows whole.
TEST_F(FullTextIntegrityTest, DamagedIndexIsReportedAndMendedByTheNextWrite) {
  for (const std::size_t size : {std::size_t{1}, std::size_t{29}}) {
    SCOPED_TRACE(size);
    fs::remove(paths::local_index_path(scratch_.path()));
    sqlite::Database db = local_index::bootstrap_local_index(scratch_.path());
    std::vector<local_index::PreparedFile> files;
    for (std::size_t i = 0; i < 30; ++i)
      files.push_back(file("a" + std::to_string(i) + ".rs", "w" + std::to_string(i)));
    write_chunk(db, files, {});
    EXPECT_EQ(local_index::check_integrity(db), std::nullopt);
    db.exec(
        "INSERT INTO memory_fts(memory_fts, rowid, id, content, symbol_name, symbol_type, "
        "file_path, semantic_intent) SELECT 'delete', rowid, id, content, symbol_name, "
        "symbol_type, file_path, semantic_intent FROM memory_units");
    const std::optional<std::string> damage = local_index::check_integrity(db);
    ASSERT_TRUE(damage.has_value());
    EXPECT_EQ(*damage, "database disk image is malformed");

    std::vector<local_index::PreparedFile> again(files.begin(),
                                                 files.begin() + static_cast<std::ptrdiff_t>(size));
    again.push_back(file("new.rs", "fresh"));
    write_chunk(db, again, {{path_of("a29.rs")}});
    expect_in_step(db);
    EXPECT_EQ(local_index::full_text_search(db, "fresh", local_index::QueryForm::Mcp).size(), 2u);
    EXPECT_EQ(local_index::full_text_search(db, "w3", local_index::QueryForm::Mcp).size(), 2u);
    EXPECT_EQ(local_index::full_text_search(db, "w29", local_index::QueryForm::Mcp).size(), 0u);
    EXPECT_EQ(count(db, "SELECT count(*) FROM sqlite_master WHERE type = 'trigger'"), 3);
  }
}

// The check runs on the report commands' query-only handle and leaves it query-only; a check
// that cannot run (no full-text table) is an error, not a verdict.
TEST_F(FullTextIntegrityTest, CheckOnAQueryOnlyHandleAndWithoutTheTable) {
  {
    sqlite::Database db = local_index::bootstrap_local_index(scratch_.path());
    write_chunk(db, {file("a.rs", "a")}, {});
    db.exec(
        "INSERT INTO memory_fts(memory_fts, rowid, id, content, symbol_name, symbol_type, "
        "file_path, semantic_intent) SELECT 'delete', rowid, id, content, symbol_name, "
        "symbol_type, file_path, semantic_intent FROM memory_units WHERE unit_type = 'file'");
  }
  sqlite::Database db = sqlite::Database::open(paths::local_index_path(scratch_.path()));
  db.exec("PRAGMA query_only = ON");
  EXPECT_TRUE(local_index::check_integrity(db).has_value());
  EXPECT_EQ(count(db, "PRAGMA query_only"), 1);
  EXPECT_THROW(db.exec("DELETE FROM memory_units"), ContextError);

  sqlite::Database other =
      sqlite::Database::open(scratch_ / "other.sqlite", {.create_if_missing = true});
  EXPECT_THROW(local_index::check_integrity(other), ContextError);
}

}  // namespace
}  // namespace korvel
