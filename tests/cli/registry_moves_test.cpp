// A project folder that is moved or copied keeps working from its new place: the commands that
// register it (init, restore, power-up) run in-process through their rows.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "core/project/manifest.hpp"
#include "support/run_arm.hpp"
#include "support/scratch.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScratchDir;

class RegistryMoves : public ::testing::Test {
 protected:
  testing::RunResult run(const std::vector<std::string>& args, const fs::path& cwd) const {
    return testing::run_arm(args, {.cwd = cwd,
                                   .home = scratch_ / "home",
                                   .config = scratch_ / "config",
                                   .knowledge = scratch_ / "ki"});
  }

  // "id|root_path" of every registered project, in registration order.
  std::vector<std::string> projects() const {
    auto db =
        sqlite::Database::open(scratch_ / "home/.korvel/global_index.sqlite", {.read_only = true});
    auto statement = db.prepare("SELECT id, root_path FROM projects ORDER BY rowid");
    std::vector<std::string> rows;
    while (statement.step())
      rows.push_back(statement.column_text(0) + "|" + statement.column_text(1));
    return rows;
  }

  static std::string id_at(const fs::path& root) {
    return manifest::parse(read_file(manifest::manifest_path(root))).id.to_string();
  }

  ScratchDir scratch_;
};

TEST_F(RegistryMoves, MovedThenCopiedProjectRegistersFromItsNewPlace) {
  const fs::path old_root = scratch_ / "work/old";
  const fs::path moved = scratch_ / "work/moved";
  const fs::path copy = scratch_ / "work/copy";
  fs::create_directories(old_root);
  ASSERT_EQ(run({"init"}, old_root).exit_code, 0);
  const std::string id = id_at(old_root);

  fs::rename(old_root, moved);
  for (const auto& args : std::vector<std::vector<std::string>>{{"init"}, {"restore"}}) {
    const auto result = run(args, moved);
    EXPECT_EQ(result.exit_code, 0) << args[0] << ": " << result.err;
  }
  EXPECT_EQ(id_at(moved), id);
  EXPECT_EQ(projects(), (std::vector<std::string>{id + "|" + moved.string()}));

  fs::copy(moved, copy, fs::copy_options::recursive);
  const auto result = run({"power-up", copy.string()}, scratch_.path());
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const std::string copy_id = id_at(copy);
  EXPECT_NE(copy_id, id);
  EXPECT_EQ(id_at(moved), id);
  EXPECT_EQ(projects(),
            (std::vector<std::string>{id + "|" + moved.string(), copy_id + "|" + copy.string()}));
  EXPECT_EQ(run({"restore"}, copy).exit_code, 0);
}

}  // namespace
}  // namespace korvel
