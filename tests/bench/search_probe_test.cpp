#include "../../bench/search_probe.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.hpp"
#include "core/index/search.hpp"
#include "core/paths/paths.hpp"
#include "support/index_rows.hpp"
#include "support/scratch.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// The stages the benchmark times must see the matches the real query sees, ranked the same way.
TEST(SearchProbe, StagesSeeTheQuerysMatchesInItsOrder) {
  testing::ScratchDir scratch;
  const fs::path root = scratch.path();
  fs::create_directories(paths::korvel_dir(root));
  auto db = search::bootstrap_local_index(root);
  // Different counts of the word in texts of about the same length give a strict rank order.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"one.txt", "parse alpha beta gamma delta epsilon zeta eta"},
      {"none.txt", "alpha beta gamma delta epsilon zeta eta theta"},
      {"three.txt", "parse parse parse alpha beta gamma delta epsilon"},
      {"two.txt", "parse alpha parse beta gamma delta epsilon zeta"},
  };
  for (const auto& [name, text] : files) {
    testing::write_file(root / name, text);
    testing::index_rows(db, root / name, "h-" + name, {});
  }

  EXPECT_EQ(search::probe::count_matches(db, "parse"), 3);
  EXPECT_EQ(search::probe::read_match_rowids(db, "parse"), 3);
  EXPECT_LT(search::probe::rank_every_match(db, "parse"), 0.0);  // better ranks are lower
  EXPECT_EQ(search::probe::count_matches(db, "nowhere"), 0);

  const auto hits = search::full_text_search(db, "parse", search::QueryForm::OneShot, 20);
  const auto rowids = search::probe::best_rowids(db, "parse", 20);
  ASSERT_EQ(rowids.size(), hits.size());
  for (std::size_t i = 0; i < rowids.size(); ++i) {
    auto path = db.prepare("SELECT file_path FROM memory_units WHERE rowid = ?1");
    path.bind(1, rowids[i]);
    ASSERT_TRUE(path.step());
    EXPECT_EQ(path.column_text(0), hits[i].file_path.value_or("")) << "rank " << i;
  }
  EXPECT_EQ(hits.front().file_path, (root / "three.txt").string());
  EXPECT_EQ(search::probe::best_rowids(db, "parse", 2).size(), 2u);

  // A query the full-text syntax rejects fails here as it does in the query.
  EXPECT_THROW(search::probe::count_matches(db, "parse AND"), ContextError);
  EXPECT_THROW(search::probe::best_rowids(db, "\"open", 5), ContextError);
}

}  // namespace
}  // namespace korvel
