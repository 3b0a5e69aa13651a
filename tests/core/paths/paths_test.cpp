// The system's own folders and `.korvel/.gitignore`: nothing is created or written through a
// symbolic link, and the bridge's token is always listed.
#include "core/paths/paths.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>
#include <string>

#include "support/errors.hpp"
#include "support/scratch.hpp"
#include "support/tree_snapshot.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::read_file;
using testing::write_file;

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// The own-folder makers refuse a link at the folder (to a folder, to a missing name) and create
// nothing where it points; a new private folder is exactly 0700 and an existing one keeps its mode.
TEST(OwnFolders, ALinkIsRefusedAndNothingIsCreatedWhereItPoints) {
  testing::ScratchDir scratch;
  const fs::path outside = scratch / "outside";
  fs::create_directories(outside);
  write_file(outside / "kept", "kept");
  const auto before = testing::tree_snapshot(outside);
  for (const fs::path& target : {outside, outside / "missing"}) {
    fs::remove(scratch / "link");
    fs::create_symlink(target, scratch / "link");
    const std::string refused =
        "Refusing to follow a symbolic link: " + (scratch / "link").string();
    EXPECT_EQ(error_of([&] { paths::ensure_own_dir(scratch / "link"); }), refused);
    EXPECT_EQ(error_of([&] { paths::ensure_private_dir(scratch / "link"); }), refused);
    platform::UserFolders folders;
    folders.home = scratch / "home";
    fs::create_directories(scratch / "home");
    fs::remove(scratch / "home/.korvel");
    fs::create_symlink(target, scratch / "home/.korvel");
    EXPECT_EQ(error_of([&] { paths::ensure_user_korvel_dir(folders); }),
              "Refusing to follow a symbolic link: " + (scratch / "home/.korvel").string());
    EXPECT_EQ(testing::tree_snapshot(outside), before) << target;
  }

  write_file(scratch / "file", "");
  EXPECT_EQ(error_of([&] { paths::ensure_own_dir(scratch / "file"); }),
            "Failed to create directory: " + (scratch / "file").string() +
                " | Not a directory (os error 20)");

  const ::mode_t umask = ::umask(0077);
  paths::ensure_own_dir(scratch / "a/b/own");
  ::umask(0022);
  paths::ensure_private_dir(scratch / "private/new");
  ::umask(umask);
  EXPECT_TRUE(fs::is_directory(scratch / "a/b/own"));
  EXPECT_EQ(mode_of(scratch / "private/new"), 0700u);
  fs::permissions(scratch / "private/new", fs::perms(0750));
  paths::ensure_private_dir(scratch / "private/new");
  EXPECT_EQ(mode_of(scratch / "private/new"), 0750u);
}

TEST(OwnFolders, TheHomeFolderIsKnownHoweverItIsReached) {
  testing::ScratchDir scratch;
  fs::create_directories(scratch / "home/sub");
  fs::create_symlink(scratch / "home", scratch / "via");
  platform::UserFolders folders;
  folders.home = scratch / "home";
  EXPECT_TRUE(paths::is_home_folder(scratch / "home", folders));
  EXPECT_TRUE(paths::is_home_folder(scratch / "via", folders));
  EXPECT_TRUE(paths::is_home_folder(scratch / "home/sub/..", folders));
  EXPECT_FALSE(paths::is_home_folder(scratch / "home/sub", folders));
  EXPECT_FALSE(paths::is_home_folder(scratch / "home", platform::UserFolders{}));
}

TEST(UserFolder, TheRegistryPathFallsBackToTheCurrentFolderOnlyWhereAskedTo) {
  platform::UserFolders folders;
  folders.home = fs::path("/h");
  EXPECT_EQ(paths::global_index_path(folders), fs::path("/h/.korvel/global_index.sqlite"));
  EXPECT_EQ(paths::global_index_path_or_current(folders), paths::global_index_path(folders));
  EXPECT_EQ(error_of([] { paths::global_index_path(platform::UserFolders{}); }),
            "Cannot determine home directory");
  EXPECT_EQ(paths::global_index_path_or_current(platform::UserFolders{}),
            fs::path("./.korvel/global_index.sqlite"));
}

// `.korvel/.gitignore` ends up listing the token: the user's lines stay, and the line is added
// only where those lines do not already leave the token ignored.
TEST(KorvelGitignore, TheTokenLineIsAddedWhereMissingAndTheUsersLinesStay) {
  struct Case {
    std::optional<std::string> existing;
    std::string expected;
    bool changed;
  };
  const Case cases[] = {
      {std::nullopt, "bridge_token\n", true},
      {"", "bridge_token\n", true},
      {"mine\n", "mine\nbridge_token\n", true},
      {"mine", "mine\nbridge_token\n", true},
      {"bridge_token\n", "bridge_token\n", false},
      {"mine\n/bridge_token   \nmore", "mine\n/bridge_token   \nmore", false},
      // A carriage return, an escaped space or a later negation leave the token unignored.
      {"bridge_token\r\n", "bridge_token\r\nbridge_token\n", true},
      {"bridge_token\\ \n", "bridge_token\\ \nbridge_token\n", true},
      {"bridge_token\n!bridge_token\n", "bridge_token\n!bridge_token\nbridge_token\n", true},
      {"# bridge_token\nbridge_token.bak\n", "# bridge_token\nbridge_token.bak\nbridge_token\n",
       true},
  };
  for (const Case& c : cases) {
    testing::ScratchDir scratch;
    const fs::path ignore = scratch / ".korvel/.gitignore";
    fs::create_directories(scratch / ".korvel");
    if (c.existing) {
      write_file(ignore, *c.existing);
      fs::permissions(ignore, fs::perms(0640));
    }
    EXPECT_EQ(paths::ensure_korvel_gitignore(scratch.path()), c.changed)
        << c.existing.value_or("(none)");
    EXPECT_EQ(read_file(ignore), c.expected) << c.existing.value_or("(none)");
    if (c.existing) {
      EXPECT_EQ(mode_of(ignore), 0640u);
    }
  }
}

// The file is the system's own: a link at it (to a file, to a missing name) or at `.korvel` is
// refused, and what it points to stays as it was.
TEST(KorvelGitignore, ALinkIsRefused) {
  testing::ScratchDir scratch;
  const fs::path outside = scratch / "outside";
  fs::create_directories(outside);
  write_file(outside / "list", "mine\n");
  const auto before = testing::tree_snapshot(outside);
  const fs::path root = scratch / "root";
  fs::create_directories(root / ".korvel");
  for (const fs::path& target : {outside / "list", outside / "missing"}) {
    fs::remove(root / ".korvel/.gitignore");
    fs::create_symlink(target, root / ".korvel/.gitignore");
    EXPECT_EQ(error_of([&] { paths::ensure_korvel_gitignore(root); }),
              "Refusing to follow a symbolic link: " + (root / ".korvel/.gitignore").string());
  }
  fs::create_directories(scratch / "linked");
  fs::create_symlink(outside, scratch / "linked/.korvel");
  EXPECT_EQ(error_of([&] { paths::ensure_korvel_gitignore(scratch / "linked"); }),
            "Refusing to follow a symbolic link: " + (scratch / "linked/.korvel").string());
  EXPECT_EQ(testing::tree_snapshot(outside), before);
}

}  // namespace
}  // namespace korvel
