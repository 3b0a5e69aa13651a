#pragma once
// The stages of the full-text query, each run on its own, so that a benchmark can show where the
// time of one search goes: finding the matches, ranking every match, ordering by rank, then (the
// real query) the join with the rows and the snippets. Read-only; the query text is bound.
// Header-only: every bench/*.cpp is a benchmark program of its own.

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/sqlite.hpp"

namespace korvel::search::probe {

inline constexpr std::string_view kCountMatches =
    "SELECT count(*) FROM memory_fts WHERE memory_fts MATCH ?1";
inline constexpr std::string_view kMatchRowids =
    "SELECT rowid FROM memory_fts WHERE memory_fts MATCH ?1";
inline constexpr std::string_view kRankEveryMatch =
    "SELECT rank FROM memory_fts WHERE memory_fts MATCH ?1";
inline constexpr std::string_view kBestRowids =
    "SELECT rowid FROM memory_fts WHERE memory_fts MATCH ?1 ORDER BY rank LIMIT ?2";

// The number of rows matching `query`.
inline std::int64_t count_matches(sqlite::Database& db, std::string_view query) {
  sqlite::Statement statement = db.prepare(kCountMatches);
  statement.bind(1, query);
  return statement.step() ? statement.column_int64(0) : 0;
}

// The rowids of every match, read one by one; returns how many were read.
inline std::int64_t read_match_rowids(sqlite::Database& db, std::string_view query) {
  sqlite::Statement statement = db.prepare(kMatchRowids);
  statement.bind(1, query);
  std::int64_t read = 0;
  while (statement.step()) {
    statement.column_int64(0);
    ++read;
  }
  return read;
}

// The rank of every match in index order (no ordering); returns the sum of the ranks.
inline double rank_every_match(sqlite::Database& db, std::string_view query) {
  sqlite::Statement statement = db.prepare(kRankEveryMatch);
  statement.bind(1, query);
  double sum = 0;
  while (statement.step()) sum += statement.column_double(0);
  return sum;
}

// The rowids of the `limit` best-ranked matches, best first.
inline std::vector<std::int64_t> best_rowids(sqlite::Database& db, std::string_view query,
                                             std::int64_t limit) {
  sqlite::Statement statement = db.prepare(kBestRowids);
  statement.bind(1, query);
  statement.bind(2, limit);
  std::vector<std::int64_t> rowids;
  while (statement.step()) rowids.push_back(statement.column_int64(0));
  return rowids;
}

}  // namespace korvel::search::probe
