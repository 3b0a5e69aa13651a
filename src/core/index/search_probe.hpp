#pragma once
// The stages of the full-text query, each run on its own, so that a benchmark can show where the
// time of one search goes: finding the matches, ranking every match, ordering by rank, then (the
// real query) the join with the rows and the snippets. Read-only; the query text is bound.

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/sqlite.hpp"

namespace korvel::search::probe {

// The number of rows matching `query`.
std::int64_t count_matches(sqlite::Database& db, std::string_view query);
// The rowids of every match, read one by one; returns how many were read.
std::int64_t read_match_rowids(sqlite::Database& db, std::string_view query);
// The rank of every match in index order (no ordering); returns the sum of the ranks.
double rank_every_match(sqlite::Database& db, std::string_view query);
// The rowids of the `limit` best-ranked matches, best first.
std::vector<std::int64_t> best_rowids(sqlite::Database& db, std::string_view query,
                                      std::int64_t limit);

}  // namespace korvel::search::probe
