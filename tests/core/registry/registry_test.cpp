#include "core/registry/registry.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/errors.hpp"
#include "support/folders.hpp"
#include "support/scratch.hpp"
#include "support/tree_snapshot.hpp"

namespace korvel {
namespace {

using testing::error_of;
using testing::ScratchDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> table_sql(sqlite::Database& db) {
  auto statement = db.prepare("SELECT sql FROM sqlite_master WHERE type = 'table' ORDER BY name");
  std::vector<std::string> tables;
  while (statement.step()) tables.push_back(statement.column_text(0));
  return tables;
}

std::int64_t busy_timeout(sqlite::Database& db) {
  auto statement = db.prepare("PRAGMA busy_timeout");
  return statement.step() ? statement.column_int64(0) : -1;
}

class RegistryTest : public ::testing::Test {
 protected:
  ScratchDir scratch_;
  platform::UserFolders folders_ = testing::folders_at(scratch_.path());
  fs::path folder_ = scratch_ / ".korvel";
  fs::path path_ = folder_ / "global_index.sqlite";
};

// Neither open follows a link at the registry (to a database, to a missing name) or at the
// per-user folder; what the link points to stays as it was.
TEST_F(RegistryTest, ALinkAtTheRegistryOrItsFolderIsRefused) {
  const fs::path outside = scratch_ / "outside";
  struct Case {
    fs::path link;
    fs::path target;
  };
  const Case cases[] = {
      {path_, outside / "other.sqlite"},
      {path_, outside / "missing.sqlite"},
      {folder_, outside},
      {folder_, outside / "missing"},
  };
  for (const Case& c : cases) {
    fs::remove_all(outside);
    fs::remove_all(folder_);
    fs::create_directories(outside);
    sqlite::Database::open(outside / "other.sqlite", {.create_if_missing = true})
        .exec("CREATE TABLE mine (x)");
    const auto before = testing::tree_snapshot(outside);
    fs::create_directories(c.link.parent_path());
    fs::create_symlink(c.target, c.link);
    const std::string refused = "Refusing to follow a symbolic link: " + c.link.string();
    EXPECT_EQ(error_of([this] { registry::open_read_write(folders_); }), refused) << c.link;
    EXPECT_EQ(error_of([this] { registry::open_read_only(folders_); }), refused) << c.link;
    EXPECT_EQ(testing::tree_snapshot(outside), before) << c.link << " -> " << c.target;
  }
}

TEST_F(RegistryTest, ReadOnlyNeverCreatesAMissingRegistry) {
  EXPECT_EQ(error_of([this] { registry::open_read_only(folders_); }),
            "unable to open database file");
  EXPECT_EQ(error_of([this] {
              registry::open_read_only(folders_, {.failure_context = [](const fs::path& path) {
                                         return "Cannot read " + path.filename().string();
                                       }});
            }),
            "Cannot read global_index.sqlite | unable to open database file");
  EXPECT_FALSE(fs::exists(folder_));

  // With the folder present the file is still not created.
  fs::create_directories(folder_);
  EXPECT_EQ(error_of([this] { registry::open_read_only(folders_); }),
            "unable to open database file");
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(RegistryTest, ReadOnlyReadsButCannotWrite) {
  {
    auto db = registry::open_read_write(folders_);
    registry::apply_project_schema(db);
    registry::upsert_path_alias(db, {"p", "m", "/old"});
  }
  auto db = registry::open_read_only(folders_, {.busy_timeout = 1500ms});
  EXPECT_EQ(busy_timeout(db), 1500);
  EXPECT_EQ(error_of([&] {
              registry::upsert_path_alias(db, {"p", "m", "/new"});
            }),
            "attempt to write a readonly database");
  EXPECT_EQ(error_of([&] { registry::apply_dependency_schema(db); }),
            "attempt to write a readonly database");
  EXPECT_EQ(registry::find_root_path_by_name(db, "core"), std::nullopt);

  auto check = registry::open_read_write(folders_);
  auto statement = check.prepare("SELECT local_path FROM path_aliases");
  ASSERT_TRUE(statement.step());
  EXPECT_EQ(statement.column_text(0), "/old");
  EXPECT_EQ(table_sql(check).size(), 2u);  // no dependency tables were added
}

TEST_F(RegistryTest, ReadWriteCreatesPrivateFolderAndFileWithoutSchema) {
  {
    auto db = registry::open_read_write(folders_);
    EXPECT_EQ(busy_timeout(db), 5000);
    EXPECT_TRUE(table_sql(db).empty());
  }
  struct stat info {};
  ASSERT_EQ(::stat(folder_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_regular_file(path_));

  auto db = registry::open_read_write(folders_, {.busy_timeout = 1500ms});
  EXPECT_EQ(busy_timeout(db), 1500);
  registry::apply_project_schema(db);
  registry::apply_dependency_schema(db);
  registry::apply_project_schema(db);  // idempotent
  const std::vector<std::string> tables = table_sql(db);
  ASSERT_EQ(tables.size(), 4u);
  EXPECT_EQ(tables[1],
            "CREATE TABLE projects (\n"
            "    id              TEXT PRIMARY KEY,\n"
            "    name            TEXT NOT NULL,\n"
            "    root_path       TEXT NOT NULL UNIQUE,\n"
            "    korvel_path     TEXT NOT NULL,\n"
            "    language        TEXT NOT NULL DEFAULT 'unknown',\n"
            "    last_accessed   TEXT NOT NULL,\n"
            "    created_at      TEXT NOT NULL,\n"
            "    tags            TEXT NOT NULL DEFAULT '[]'\n"
            ")");
  EXPECT_EQ(tables[0],
            "CREATE TABLE path_aliases (\n"
            "    project_id      TEXT NOT NULL,\n"
            "    machine_id      TEXT NOT NULL,\n"
            "    local_path      TEXT NOT NULL,\n"
            "    PRIMARY KEY (project_id, machine_id)\n"
            ")");
}

}  // namespace
}  // namespace korvel
