#include "core/project/utils.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/sqlite.hpp"
#include "base/style.hpp"
#include "core/project/utils_files.hpp"
#include "support/clock.hpp"
#include "support/scratch.hpp"

namespace korvel {
namespace {

using testing::ScratchDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::FixedClock;

// Every path under `folder`, relative to it, with "/" after folders and "@" after links.
std::set<std::string> tree(const fs::path& folder) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator();
       ++it) {
    std::string name = it->path().lexically_relative(folder).string();
    if (it->is_symlink()) {
      name += "@";
    } else if (it->is_directory()) {
      name += "/";
    }
    out.insert(name);
  }
  return out;
}

ContextError error_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const ContextError& error) {
    return error;
  }
  ADD_FAILURE() << "no error thrown";
  return ContextError("none");
}

TEST(FileHelpers, Sha256OfFiles) {
  ScratchDir scratch;
  testing::write_file(scratch / "empty", "");
  testing::write_file(scratch / "abc", "abc");
  EXPECT_EQ(utils::sha256_file(scratch / "empty"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(utils::sha256_file(scratch / "abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  const ContextError missing = error_of([&] { utils::sha256_file(scratch / "missing"); });
  EXPECT_EQ(missing.message(),
            "Failed to read file for hashing: " + (scratch / "missing").string());
  EXPECT_EQ(missing.causes(), std::vector<std::string>{"No such file or directory (os error 2)"});
  const ContextError folder = error_of([&] { utils::sha256_file(scratch.path()); });
  EXPECT_EQ(folder.message(), "Failed to read file for hashing: " + scratch.path().string());
}

class FileHelpersBackup : public ::testing::Test {
 protected:
  void SetUp() override {
    style::set_enabled(false);
    log::install_for_test(0, [this](const std::string& line) { log_lines_.push_back(line); });
  }
  void TearDown() override { log::install_for_test(0, {}); }

  std::vector<std::string> log_lines_;
};

TEST_F(FileHelpersBackup, SkipsEveryBackupsEntryAndPrintsItsLine) {
  ScratchDir scratch;
  const fs::path korvel = scratch / ".korvel";
  testing::write_file(korvel / "korvel_manifest.json", "{}");
  testing::write_file(korvel / "conversations/2026-01-02_09-00-00.md", "hello");
  testing::write_file(korvel / "backups/backup_20250101_000000/korvel_manifest.json", "old");
  testing::write_file(korvel / "nested/backups", "a file named backups is skipped too");
  testing::write_file(korvel / "nested/deep/keep.txt", "kept");

  const FixedClock clock(std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + 3h + 4min + 5s);
  ::testing::internal::CaptureStdout();
  const fs::path target = utils::backup_korvel_dir(scratch.path(), clock);
  const std::string printed = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(target, korvel / "backups/backup_20260102_030405");
  EXPECT_EQ(printed, "  ✓ Backup → " + target.string() + "\n");
  EXPECT_EQ(tree(target),
            (std::set<std::string>{"conversations/", "conversations/2026-01-02_09-00-00.md",
                                   "korvel_manifest.json", "nested/", "nested/deep/",
                                   "nested/deep/keep.txt"}));
  EXPECT_EQ(testing::read_file(target / "nested/deep/keep.txt"), "kept");
  ASSERT_EQ(log_lines_.size(), 1u);
  EXPECT_NE(log_lines_[0].find("Backup created at: " + target.string()), std::string::npos);

  // A second backup in the same second overwrites the first one's files.
  testing::write_file(korvel / "korvel_manifest.json", "{\"v\":2}");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(utils::backup_korvel_dir(scratch.path(), clock), target);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(testing::read_file(target / "korvel_manifest.json"), "{\"v\":2}");
}

TEST(FileHelpers, CopyDirCreatesParentsAndNeverFollowsLinks) {
  ScratchDir scratch;
  testing::write_file(scratch / "outside/secret", "secret");
  testing::write_file(scratch / "outside/victim", "untouched");
  testing::write_file(scratch / "src/a.txt", "new a");
  testing::write_file(scratch / "src/sub/b.txt", "b");
  fs::create_symlink(scratch / "outside/secret", scratch / "src/file_link");
  fs::create_directory_symlink(scratch / "outside", scratch / "src/dir_link");
  // A link already in the target where a file goes must be replaced, not written through.
  testing::write_file(scratch / "dst/deep/er/stale.txt", "stale");
  fs::create_symlink(scratch / "outside/victim", scratch / "dst/deep/er/a.txt");

  utils::copy_dir(scratch / "src", scratch / "dst/deep/er");

  const fs::path target = scratch / "dst/deep/er";
  EXPECT_EQ(tree(target), (std::set<std::string>{"a.txt", "dir_link@", "file_link@", "stale.txt",
                                                 "sub/", "sub/b.txt"}));
  EXPECT_EQ(fs::read_symlink(target / "file_link"), scratch / "outside/secret");
  EXPECT_EQ(fs::read_symlink(target / "dir_link"), scratch / "outside");
  EXPECT_FALSE(fs::is_symlink(target / "a.txt"));
  EXPECT_EQ(testing::read_file(target / "a.txt"), "new a");
  EXPECT_EQ(testing::read_file(scratch / "outside/victim"), "untouched");
}

TEST(FileHelpers, CopyDirErrors) {
  ScratchDir scratch;
  const ContextError unreadable =
      error_of([&] { utils::copy_dir(scratch / "missing", scratch / "dst1"); });
  EXPECT_EQ(unreadable.message(), "Cannot read dir: " + (scratch / "missing").string());
  EXPECT_EQ(unreadable.causes(),
            std::vector<std::string>{"No such file or directory (os error 2)"});

  testing::write_file(scratch / "file", "x");
  const ContextError no_target =
      error_of([&] { utils::copy_dir(scratch.path(), scratch / "file/sub"); });
  EXPECT_EQ(no_target.message(), "Failed to create directory: " + (scratch / "file/sub").string());

  // Something that is not a regular file, and a file that only looks like a database.
  testing::write_file(scratch / "src_fifo/first.txt", "1");
  ASSERT_EQ(::mkfifo((scratch / "src_fifo/pipe").c_str(), 0600), 0);
  testing::write_file(scratch / "src_db/index.sqlite",
                      std::string("SQLite format 3\0", 16) + std::string(200, 'x'));
  const std::pair<const char*, const char*> cases[] = {{"src_fifo", "pipe"},
                                                       {"src_db", "index.sqlite"}};
  for (const auto& [source, entry] : cases) {
    const fs::path target = scratch / (std::string(source) + "_copy");
    const ContextError failed = error_of([&] { utils::copy_dir(scratch / source, target); });
    EXPECT_EQ(failed.message(), "Copy failed: " + (scratch / source / entry).string() + " → " +
                                    (target / entry).string())
        << source;
    EXPECT_EQ(failed.causes().size(), 1u) << source;
    // No temporary file is left beside the entries that were copied.
    for (const auto& left : fs::directory_iterator(target)) {
      EXPECT_NE(left.path().extension(), ".tmp") << left.path();
    }
  }
}

std::int64_t row_count(const fs::path& db_path) {
  sqlite::Database db = sqlite::Database::open(db_path);
  sqlite::Statement count = db.prepare("SELECT COUNT(*) FROM t");
  count.step();
  return count.column_int64(0);
}

// Committed rows (in WAL mode still sitting in the write-ahead log) plus an open write
// transaction in another connection: the backup must hold exactly the committed rows, be a sound
// database on its own, and leave the journal files out.
TEST_F(FileHelpersBackup, LiveDatabaseIsCopiedAsOneCommittedState) {
  const std::pair<const char*, const char*> modes[] = {{"WAL", "-wal"}, {"DELETE", "-journal"}};
  for (const auto& [mode, companion] : modes) {
    SCOPED_TRACE(mode);
    ScratchDir scratch;
    const fs::path index = scratch / ".korvel/index.sqlite";
    fs::create_directories(index.parent_path());
    sqlite::Database holder = sqlite::Database::open(index, {.create_if_missing = true});
    holder.exec(std::string("PRAGMA journal_mode = ") + mode + "; PRAGMA wal_autocheckpoint = 0;");
    holder.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT)");
    holder.exec("BEGIN");
    for (int i = 0; i < 200; ++i) {
      holder.prepare("INSERT INTO t (body) VALUES (?1)").bind(1, std::string(300, 'a')).run();
    }
    holder.exec("COMMIT");

    sqlite::Database writer = sqlite::Database::open(index);
    writer.exec(
        "BEGIN IMMEDIATE; INSERT INTO t (body) VALUES ('uncommitted'); "
        "DELETE FROM t WHERE id < 50;");
    ASSERT_TRUE(fs::exists(index.string() + companion));

    ::testing::internal::CaptureStdout();
    const FixedClock clock(std::chrono::sys_days{std::chrono::year{2026} / 3 / 4});
    const fs::path target = utils::backup_korvel_dir(scratch.path(), clock);
    ::testing::internal::GetCapturedStdout();
    writer.exec("ROLLBACK");

    EXPECT_EQ(tree(target), std::set<std::string>{"index.sqlite"});
    EXPECT_EQ(row_count(target / "index.sqlite"), 200);
    sqlite::Database copy = sqlite::Database::open(target / "index.sqlite");
    sqlite::Statement check = copy.prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check.step());
    EXPECT_EQ(check.column_text(0), "ok");
  }
}

}  // namespace
}  // namespace korvel
