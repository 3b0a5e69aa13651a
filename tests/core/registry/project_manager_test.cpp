#include "core/registry/project_manager.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/settings.hpp"
#include "base/sha256.hpp"
#include "base/style.hpp"
#include "support/clock.hpp"
#include "support/folders.hpp"
#include "support/scratch.hpp"

namespace korvel {
namespace {

using testing::ScratchDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::FixedClock;

const SystemTime kFirst = SystemTime(std::chrono::sys_days(std::chrono::year(2026) / 3 / 1)) + 9h;
const SystemTime kLater = kFirst + 90min + 250ms;

std::string chain(const ContextError& error) {
  std::string text = error.message();
  for (const auto& cause : error.causes()) text += " | " + cause;
  return text;
}

template <class Body>
std::string error_of(Body&& body) {
  try {
    body();
  } catch (const ContextError& error) {
    return chain(error);
  }
  return "(no error)";
}

class ProjectManagerTest : public ::testing::Test {
 protected:
  ProjectManagerTest() : colour_was_(style::enabled()) { style::set_enabled(false); }
  ~ProjectManagerTest() override { style::set_enabled(colour_was_); }

  manifest::KorvelManifest manifest_at(const fs::path& root, const std::string& name) {
    return manifest::new_manifest(name, root, "rust");
  }

  struct ProjectRow {
    std::string id, name, root_path, korvel_path, language, last_accessed, created_at, tags;
  };
  std::vector<ProjectRow> projects() {
    auto db = project_manager::open_global_index(folders_);
    auto statement = db.prepare(
        "SELECT id, name, root_path, korvel_path, language, last_accessed, created_at, tags "
        "FROM projects ORDER BY rowid");
    std::vector<ProjectRow> rows;
    while (statement.step()) {
      ProjectRow row;
      std::string* fields[] = {&row.id,       &row.name,          &row.root_path,  &row.korvel_path,
                               &row.language, &row.last_accessed, &row.created_at, &row.tags};
      for (int i = 0; i < 8; ++i) *fields[i] = statement.column_text(i);
      rows.push_back(row);
    }
    return rows;
  }
  std::vector<std::vector<std::string>> aliases() {
    auto db = project_manager::open_global_index(folders_);
    auto statement = db.prepare("SELECT project_id, machine_id, local_path FROM path_aliases");
    std::vector<std::vector<std::string>> rows;
    while (statement.step()) {
      rows.push_back(
          {statement.column_text(0), statement.column_text(1), statement.column_text(2)});
    }
    return rows;
  }

  ScratchDir scratch_;
  platform::UserFolders folders_ = testing::folders_at(scratch_ / "home");
  Settings settings_{.hostname = "box", .username = "ann", .user = "other"};
  bool colour_was_;
};

TEST_F(ProjectManagerTest, OpenCreatesPrivateFolderAndBothTables) {
  fs::create_directories(scratch_ / "home");
  {
    auto db = project_manager::open_global_index(folders_);
    EXPECT_TRUE(db.table_exists("projects"));
    EXPECT_TRUE(db.table_exists("path_aliases"));
  }
  struct stat info {};
  ASSERT_EQ(::stat((scratch_ / "home/.korvel").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::exists(scratch_ / "home/.korvel/global_index.sqlite"));
  project_manager::open_global_index(folders_);  // the schema applies again without error
}

TEST_F(ProjectManagerTest, OpenFailuresNameTheirStep) {
  const fs::path db_path = scratch_ / "home/.korvel/global_index.sqlite";
  fs::create_directories(db_path);
  EXPECT_EQ(
      error_of([this] { project_manager::open_global_index(folders_); }),
      "Failed to open global index at: " + db_path.string() + " | unable to open database file");
  fs::remove(db_path);
  testing::write_file(db_path, std::string(200, 'x'));
  EXPECT_EQ(error_of([this] { project_manager::open_global_index(folders_); }),
            "Failed to apply global schema | file is not a database");
}

TEST_F(ProjectManagerTest, ReRegisteringKeepsIdAndCreatedAtAndRefreshesAccess) {
  const auto manifest = manifest_at(scratch_ / "proj", "demo");
  project_manager::register_project(folders_, settings_, manifest, FixedClock(kFirst));
  project_manager::register_project(folders_, settings_, manifest, FixedClock(kLater));

  const auto rows = projects();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, manifest.id.to_string());
  EXPECT_EQ(rows[0].name, "demo");
  EXPECT_EQ(rows[0].root_path, (scratch_ / "proj").string());
  EXPECT_EQ(rows[0].korvel_path, (scratch_ / "proj/.korvel").string());
  EXPECT_EQ(rows[0].language, "rust");
  EXPECT_EQ(rows[0].created_at, "2026-03-01T09:00:00+00:00");
  EXPECT_EQ(rows[0].last_accessed, "2026-03-01T10:30:00.250+00:00");
  EXPECT_EQ(rows[0].tags, "[]");

  EXPECT_EQ(aliases(), (std::vector<std::vector<std::string>>{
                           {manifest.id.to_string(), project_manager::machine_id(settings_),
                            (scratch_ / "proj").string()}}));
}

TEST_F(ProjectManagerTest, DifferentManifestForSameRootKeepsOldIdForRowAndAlias) {
  auto first = manifest_at(scratch_ / "proj", "old-name");
  first.tags = {"a", "b\"q"};
  project_manager::register_project(folders_, settings_, first, FixedClock(kFirst));
  EXPECT_EQ(projects().at(0).tags, R"(["a","b\"q"])");

  auto second = manifest_at(scratch_ / "proj", "new-name");
  second.language = "python";
  ASSERT_NE(second.id, first.id);
  project_manager::register_project(folders_, settings_, second, FixedClock(kLater));

  const auto rows = projects();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, first.id.to_string());
  EXPECT_EQ(rows[0].name, "new-name");
  EXPECT_EQ(rows[0].language, "python");
  EXPECT_EQ(rows[0].tags, "[]");
  EXPECT_EQ(rows[0].created_at, "2026-03-01T09:00:00+00:00");

  const auto alias_rows = aliases();
  ASSERT_EQ(alias_rows.size(), 1u);
  EXPECT_EQ(alias_rows[0][0], first.id.to_string());
}

// A project folder with its manifest saved, as init leaves it.
manifest::KorvelManifest saved_project(const fs::path& root, const std::string& name) {
  fs::create_directories(root / ".korvel");
  auto manifest = manifest::new_manifest(name, root, "rust", FixedClock(kFirst));
  manifest::save(manifest, root);
  return manifest;
}

// What a move or a copy of the folder leaves in the new place: the same manifest, its root
// rewritten by the command that runs there.
manifest::KorvelManifest arrived_at(const fs::path& to, manifest::KorvelManifest manifest) {
  manifest.root_path = to;
  fs::create_directories(to / ".korvel");
  manifest::save(manifest, to);
  return manifest;
}

TEST_F(ProjectManagerTest, MovedProjectTakesItsRowAndAliasAlong) {
  const auto original = saved_project(scratch_ / "old", "demo");
  project_manager::register_project(folders_, settings_, original, FixedClock(kFirst));
  fs::rename(scratch_ / "old", scratch_ / "new");
  auto moved = arrived_at(scratch_ / "new", original);
  moved.name = "renamed";
  project_manager::register_project(folders_, settings_, moved, FixedClock(kLater));

  EXPECT_EQ(moved.id, original.id);
  const auto rows = projects();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, original.id.to_string());
  EXPECT_EQ(rows[0].name, "renamed");
  EXPECT_EQ(rows[0].root_path, (scratch_ / "new").string());
  EXPECT_EQ(rows[0].korvel_path, (scratch_ / "new/.korvel").string());
  EXPECT_EQ(rows[0].created_at, "2026-03-01T09:00:00+00:00");
  EXPECT_EQ(rows[0].last_accessed, "2026-03-01T10:30:00.250+00:00");
  EXPECT_EQ(aliases(), (std::vector<std::vector<std::string>>{
                           {original.id.to_string(), project_manager::machine_id(settings_),
                            (scratch_ / "new").string()}}));
  EXPECT_EQ(manifest::parse(testing::read_file(manifest::manifest_path(scratch_ / "new"))).id,
            original.id);

  // Later commands in the new place register as usual.
  project_manager::register_project(folders_, settings_, moved);
  EXPECT_EQ(projects().size(), 1u);
}

TEST_F(ProjectManagerTest, OldRootWithoutThisProjectCountsAsMoved) {
  // The old folder still exists, but its manifest is missing, unreadable or names another id.
  const std::vector<std::function<void(const fs::path&)>> leftovers = {
      [](const fs::path& old) { fs::remove(manifest::manifest_path(old)); },
      [](const fs::path& old) { testing::write_file(manifest::manifest_path(old), "{ broken"); },
      [](const fs::path& old) {
        manifest::save(manifest::new_manifest("other", old, "rust"), old);
      },
      [](const fs::path& old) {
        fs::remove(manifest::manifest_path(old));
        fs::create_directory(manifest::manifest_path(old));
      },
  };
  for (std::size_t i = 0; i < leftovers.size(); ++i) {
    const fs::path old = scratch_ / ("old" + std::to_string(i));
    const fs::path now = scratch_ / ("new" + std::to_string(i));
    const auto original = saved_project(old, "p" + std::to_string(i));
    project_manager::register_project(folders_, settings_, original);
    leftovers[i](old);
    auto moved = arrived_at(now, original);
    project_manager::register_project(folders_, settings_, moved);
    EXPECT_EQ(moved.id, original.id) << i;
    EXPECT_EQ(projects().back().root_path, now.string()) << i;
  }
  EXPECT_EQ(projects().size(), leftovers.size());
}

TEST_F(ProjectManagerTest, CopiedProjectGetsAnIdOfItsOwn) {
  const auto original = saved_project(scratch_ / "proj", "demo");
  project_manager::register_project(folders_, settings_, original, FixedClock(kFirst));
  fs::copy(scratch_ / "proj", scratch_ / "copy", fs::copy_options::recursive);
  auto copy = arrived_at(scratch_ / "copy", original);
  project_manager::register_project(folders_, settings_, copy, FixedClock(kLater));

  ASSERT_NE(copy.id, original.id);
  const auto on_disk =
      manifest::parse(testing::read_file(manifest::manifest_path(scratch_ / "copy")));
  EXPECT_EQ(on_disk.id, copy.id);
  EXPECT_EQ(on_disk.root_path, scratch_ / "copy");
  EXPECT_EQ(manifest::parse(testing::read_file(manifest::manifest_path(scratch_ / "proj"))).id,
            original.id);

  const auto rows = projects();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, original.id.to_string());
  EXPECT_EQ(rows[0].root_path, (scratch_ / "proj").string());
  EXPECT_EQ(rows[1].id, copy.id.to_string());
  EXPECT_EQ(rows[1].root_path, (scratch_ / "copy").string());
  EXPECT_EQ(rows[1].created_at, "2026-03-01T10:30:00.250+00:00");
  const std::string machine = project_manager::machine_id(settings_);
  EXPECT_EQ(aliases(), (std::vector<std::vector<std::string>>{
                           {original.id.to_string(), machine, (scratch_ / "proj").string()},
                           {copy.id.to_string(), machine, (scratch_ / "copy").string()}}));

  // Both register as themselves from now on; a caller's const record still registers.
  const auto reloaded = manifest::load(scratch_ / "copy");
  project_manager::register_project(folders_, settings_, reloaded);
  project_manager::register_project(folders_, settings_, original);
  EXPECT_EQ(projects().size(), 2u);
}

TEST_F(ProjectManagerTest, OneFolderUnderTwoPathsIsNotACopy) {
  const auto original = saved_project(scratch_ / "real", "demo");
  project_manager::register_project(folders_, settings_, original);
  fs::create_directory_symlink(scratch_ / "real", scratch_ / "link");
  auto via_link = original;
  via_link.root_path = scratch_ / "link";
  project_manager::register_project(folders_, settings_, via_link);

  EXPECT_EQ(via_link.id, original.id);
  const auto rows = projects();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].root_path, (scratch_ / "link").string());
}

TEST_F(ProjectManagerTest, RegistrationFailuresLeaveTheRegistryAsItWas) {
  // A copy whose own manifest cannot be rewritten keeps its id and adds no row.
  const auto original = saved_project(scratch_ / "proj", "demo");
  project_manager::register_project(folders_, settings_, original);
  fs::create_directories(scratch_ / "copy");
  auto copy = original;
  copy.root_path = scratch_ / "copy";
  EXPECT_EQ(error_of([&] { project_manager::register_project(folders_, settings_, copy); }),
            "Failed to register project in global index | Failed to read manifest at: " +
                manifest::manifest_path(scratch_ / "copy").string() +
                " | No such file or directory (os error 2)");
  EXPECT_EQ(copy.id, original.id);
  EXPECT_EQ(projects().size(), 1u);
  EXPECT_EQ(aliases().size(), 1u);

  // An alias table without its key makes the alias upsert fail; the project row goes with it.
  {
    auto db = project_manager::open_global_index(folders_);
    db.exec(
        "DROP TABLE path_aliases; CREATE TABLE path_aliases (project_id TEXT NOT NULL, "
        "machine_id TEXT NOT NULL, local_path TEXT NOT NULL)");
  }
  const auto other = manifest_at(scratch_ / "other", "other");
  EXPECT_EQ(error_of([&] { project_manager::register_project(folders_, settings_, other); }),
            "Failed to register path alias | ON CONFLICT clause does not match any PRIMARY KEY or "
            "UNIQUE constraint");
  EXPECT_EQ(projects().size(), 1u);
}

TEST_F(ProjectManagerTest, ResolvesAliasByExactName) {
  project_manager::register_project(folders_, settings_, manifest_at(scratch_ / "proj", "Demo"));
  EXPECT_EQ(project_manager::resolve_alias_root_path(folders_, "Demo"),
            (scratch_ / "proj").string());
  EXPECT_EQ(error_of([this] { project_manager::resolve_alias_root_path(folders_, "demo"); }),
            "No project found with alias 'demo'. Run korvel list to see all workspaces.");

  style::set_enabled(true);
  const std::string coloured =
      error_of([this] { project_manager::resolve_alias_root_path(folders_, "x"); });
  EXPECT_NE(coloured, "No project found with alias 'x'. Run korvel list to see all workspaces.");
  EXPECT_EQ(style::strip_escapes(coloured),
            "No project found with alias 'x'. Run korvel list to see all workspaces.");
}

TEST_F(ProjectManagerTest, FindsProjectRootFromCurrentDirectory) {
  fs::create_directories(scratch_ / "proj/.korvel");
  fs::create_directories(scratch_ / "proj/src/deep");
  fs::create_directories(scratch_ / "elsewhere");
  const fs::path previous = fs::current_path();

  fs::current_path(scratch_ / "proj/src/deep");
  EXPECT_EQ(project_manager::find_project_root(fs::current_path(), folders_), scratch_ / "proj");

  fs::current_path(scratch_ / "elsewhere");
  EXPECT_EQ(error_of([this] { project_manager::find_project_root(fs::current_path(), folders_); }),
            "No Korvel project detected in current directory or parents.\n\nTo start a new "
            "project:\n  korvel init\n\nOr switch to an existing project:\n  korvel switch <name>");
  fs::current_path(previous);
}

// Without COMPUTERNAME and HOSTNAME the kernel's host name identifies the machine.
std::string kernel_host() {
  char buffer[256] = {};
  ::gethostname(buffer, sizeof buffer - 1);
  return buffer[0] != '\0' ? buffer : "unknown-host";
}

TEST(ProjectManagerMachineId, FromHostAndUserVariables) {
  using Env = std::optional<std::string>;
  const struct {
    Env computername, hostname, username, user;
    std::string identity;
  } cases[] = {
      {std::nullopt, "box", "ann", "bob", "box:ann"},
      {"PC", "box", std::nullopt, "bob", "PC:bob"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, kernel_host() + ":unknown-user"},
      {"", "box", "", "bob", ":"},
      {"\xff", "box", "\xc3", "bob", "box:bob"},
  };
  for (const auto& c : cases) {
    const Settings settings{.computername = c.computername,
                            .hostname = c.hostname,
                            .username = c.username,
                            .user = c.user};
    EXPECT_EQ(project_manager::machine_id(settings), sha256::hex(c.identity).substr(0, 16))
        << c.identity;
  }
  EXPECT_EQ(project_manager::machine_id(Settings{.hostname = "box", .username = "ann"}),
            "38522b598cb0b09f");
}

}  // namespace
}  // namespace korvel
