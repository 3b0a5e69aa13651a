/*
 * Each probe prepares its own statement, binds the FTS5 MATCH text as ?1 and steps through every
 * result, so each call pays its own preparation.
 */
#include "core/index/search_probe.hpp"

#include <string_view>
#include <vector>

namespace korvel::search::probe {

namespace {

constexpr std::string_view kCountMatches =
    "SELECT count(*) FROM memory_fts WHERE memory_fts MATCH ?1";
constexpr std::string_view kMatchRowids = "SELECT rowid FROM memory_fts WHERE memory_fts MATCH ?1";
constexpr std::string_view kRankEveryMatch =
    "SELECT rank FROM memory_fts WHERE memory_fts MATCH ?1";
// With FTS5's default rank, bm25, better matches have lower values, so ascending order puts the
// best first.
constexpr std::string_view kBestRowids =
    "SELECT rowid FROM memory_fts WHERE memory_fts MATCH ?1 ORDER BY rank LIMIT ?2";

}  // namespace

std::int64_t count_matches(sqlite::Database& db, std::string_view query) {
  sqlite::Statement statement = db.prepare(kCountMatches);
  statement.bind(1, query);
  // count(*) always yields one row; the zero fallback only covers a step that returns none.
  return statement.step() ? statement.column_int64(0) : 0;
}

std::int64_t read_match_rowids(sqlite::Database& db, std::string_view query) {
  sqlite::Statement statement = db.prepare(kMatchRowids);
  statement.bind(1, query);
  std::int64_t read = 0;
  while (statement.step()) {
    // The value is read and dropped so that fetching each rowid stays part of the measured stage.
    statement.column_int64(0);
    ++read;
  }
  return read;
}

double rank_every_match(sqlite::Database& db, std::string_view query) {
  sqlite::Statement statement = db.prepare(kRankEveryMatch);
  statement.bind(1, query);
  // Summing makes every rank column be read, so none of the ranking work is skipped.
  double sum = 0;
  while (statement.step()) sum += statement.column_double(0);
  return sum;
}

std::vector<std::int64_t> best_rowids(sqlite::Database& db, std::string_view query,
                                      std::int64_t limit) {
  sqlite::Statement statement = db.prepare(kBestRowids);
  statement.bind(1, query);
  // In SQLite a negative LIMIT means no limit, and zero gives an empty vector.
  statement.bind(2, limit);
  std::vector<std::int64_t> rowids;
  while (statement.step()) rowids.push_back(statement.column_int64(0));
  return rowids;
}

}  // namespace korvel::search::probe
