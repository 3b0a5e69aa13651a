// The `backup` and `export` commands, run in-process through their rows, and once through the
// binary.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/style.hpp"
#include "base/time.hpp"
#include "cli/banner.hpp"
#include "core/index/search.hpp"
#include "core/project/manifest.hpp"
#include "core/project/utils.hpp"
#include "support/clock.hpp"
#include "support/run_arm.hpp"
#include "support/scratch.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::ScratchDir;

// Every entry under `folder` with its bytes (folders as "<dir>"), by relative path.
std::map<std::string, std::string> tree(const fs::path& folder) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().lexically_relative(folder).string();
    entries[name] = entry.is_directory() ? "<dir>" : read_file(entry.path());
  }
  return entries;
}

class BackupExportTest : public ::testing::Test {
 protected:
  BackupExportTest()
      : colour_was_(style::enabled()),
        home_env_("HOME", home().string()),
        clock_(rfc3339::parse("2026-03-01T12:00:00Z")) {
    style::set_enabled(false);
    banner_ = cli::banner_text();
    fs::create_directories(home());
    fs::create_directories(root() / "src");
    fs::create_directories(utils::korvel_dir(root()));
    fs::create_directories(scratch_ / "outside");
    manifest::save(manifest::new_manifest("alpha", root(), "rust"), root());
    testing::write_file(root() / "src" / "lib.rs", "pub fn alpha() {}\n");
  }
  ~BackupExportTest() override { style::set_enabled(colour_was_); }

  fs::path home() const { return scratch_ / "home"; }
  fs::path root() const { return scratch_ / "work" / "alpha"; }

  testing::RunResult run(const std::vector<std::string>& args, const fs::path& cwd) const {
    return testing::run_arm(args, {.cwd = cwd, .home = home(), .clock = &clock_});
  }

  std::string after_banner(const testing::RunResult& result) const {
    EXPECT_EQ(result.out.rfind(banner_, 0), 0u) << result.out;
    return result.out.substr(std::min(banner_.size(), result.out.size()));
  }

  std::string export_text(const std::string& output) const {
    return "\n📦 Exporting .korvel/ → " + output +
           "\n\n  ℹ Archive creation will be available in v5.1.\n  For now, copy " +
           utils::korvel_dir(root()).string() + " manually.\n\n";
  }

  ScratchDir scratch_;
  bool colour_was_;
  ScopedEnv home_env_;
  testing::FixedClock clock_;
  std::string banner_;
};

// The index is open and its rows are still in the write-ahead log while the backup runs.
TEST_F(BackupExportTest, BackupCopiesAnIndexInUseThatOpensWithItsRows) {
  sqlite::Database live = search::bootstrap_local_index(root());
  search::upsert_file(live, root() / "src" / "lib.rs", "hash-1", {});
  const std::int64_t units = search::count_units(live);
  ASSERT_GT(units, 0);

  const auto result = run({"backup"}, root() / "src");
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const fs::path target = utils::korvel_dir(root()) / "backups" / "backup_20260301_120000";
  // The log line (stamped with the real time) comes first.
  EXPECT_TRUE(after_banner(result).ends_with(
      "  INFO ai_korvel::utils: Backup created at: " + target.string() + "\n  ✓ Backup → " +
      target.string() + "\n✓ Backup complete.\n"))
      << result.out;

  sqlite::Database copy = search::open_local_index(target / "index.sqlite");
  EXPECT_EQ(search::count_units(copy), units);
  EXPECT_EQ(search::recent_files(copy), search::recent_files(live));
  EXPECT_TRUE(fs::exists(target / "korvel_manifest.json"));
  EXPECT_FALSE(fs::exists(target / "backups"));

  // A second backup in the same second fills the same folder.
  const auto again = run({"backup"}, root());
  EXPECT_EQ(again.exit_code, 0) << again.err;
  std::vector<fs::path> backups;
  for (const auto& entry : fs::directory_iterator(utils::korvel_dir(root()) / "backups")) {
    backups.push_back(entry.path());
  }
  EXPECT_EQ(backups, std::vector<fs::path>{target});
}

TEST_F(BackupExportTest, OutsideAProjectBothFailWithTheProjectSearchError) {
  for (const std::string command : {"backup", "export"}) {
    const auto result = run({command}, scratch_ / "outside");
    EXPECT_EQ(result.exit_code, 1) << command;
    EXPECT_NE(result.err.find("No Korvel project detected"), std::string::npos) << result.err;
  }
}

TEST_F(BackupExportTest, ExportNamesTheArchiveAndLeavesTheTreeAsItWas) {
  const auto before = tree(scratch_.path());
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"export"}, "korvel_export_20260301_120000.tar.gz"},
      {{"export", "-o", "out.tgz"}, "out.tgz"},
      {{"export", "--output", "../elsewhere/x.tar.gz"}, "../elsewhere/x.tar.gz"},
  };
  for (const auto& [args, output] : cases) {
    const auto result = run(args, root() / "src");
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(after_banner(result), export_text(output));
  }
  EXPECT_EQ(tree(scratch_.path()), before);
}

TEST_F(BackupExportTest, BinaryExportWritesNothing) {
  const auto before = tree(scratch_.path());
  const auto result = testing::run_korvel({"export", "-o", "out.tgz"}, root(),
                                          {{"HOME", home().string()}, {"NO_COLOR", "1"}});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(result.out.ends_with(export_text("out.tgz"))) << result.out;
  EXPECT_EQ(tree(scratch_.path()), before);
}

}  // namespace
}  // namespace korvel
