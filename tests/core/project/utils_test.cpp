/*
 * Tests project utilities and path lookup: age text, the upward search for a project root marked
 * by a `.korvel` folder, folder creation, the per-user data folder and index path, status-line
 * layout, and the PATH report. The root search is run from absolute and relative starts; relative
 * starts work by changing the process's current folder, which is restored afterwards. It is also
 * run with symlinked markers and with the user's home ruled out. When the tests run as root,
 * forked children drop to another uid, so ownership checks can be seen through the log. Folder
 * locations come from the UserFolders value passed in, never from the environment.
 */
#include "core/paths/paths.hpp"
#include "core/project/utils.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <utility>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/style.hpp"
#include "base/settings.hpp"
#include "base/time.hpp"
#include "support/folders.hpp"
#include "support/scratch.hpp"

namespace korvel {
namespace {

using testing::ScratchDir;
namespace fs = std::filesystem;

// Each unit takes over exactly at its threshold, and values are cut down, not rounded. For
// example, 60 reads "1m" while 3599 is still "59m". Negative ages stay in seconds with their sign.
TEST(FormatAge, Boundaries) {
  const std::pair<long long, const char*> cases[] = {
      {0, "0s ago"},      {59, "59s ago"},   {60, "1m ago"},  {3599, "59m ago"},   {3600, "1h ago"},
      {86399, "23h ago"}, {86400, "1d ago"}, {-5, "-5s ago"}, {864000, "10d ago"},
  };
  for (const auto& [seconds, text] : cases) {
    EXPECT_EQ(utils::format_age(std::chrono::seconds(seconds)), text) << seconds;
  }
  // Sub-second parts are dropped: 59999 ms is 59 s, not rounded up to a minute.
  EXPECT_EQ(utils::format_age(std::chrono::milliseconds(59999)), "59s ago");
}

// A start at or below a folder holding `.korvel` resolves to the nearest such ancestor, so a
// nested project shadows the outer one.
TEST(FindKorvelRoot, NearestFolderUpward) {
  ScratchDir scratch;
  fs::create_directories(scratch / "proj/.korvel");
  fs::create_directories(scratch / "proj/src/deep");
  fs::create_directories(scratch / "proj/nested/.korvel");
  fs::create_directories(scratch / "plain/sub");
  // A regular file named `.korvel` is no marker, so the search from "plain/sub" finds nothing.
  testing::write_file(scratch / "plain/.korvel", "a file does not count");
  const fs::path home = scratch / "home";  // the user's home, above none of these

  EXPECT_EQ(paths::find_korvel_root(scratch / "proj", home), scratch / "proj");
  EXPECT_EQ(paths::find_korvel_root(scratch / "proj/src/deep", home), scratch / "proj");
  EXPECT_EQ(paths::find_korvel_root(scratch / "proj/nested", home), scratch / "proj/nested");
  EXPECT_EQ(paths::find_korvel_root(scratch / "plain/sub", home), std::nullopt);

  // A relative start is resolved against the current folder, so the search climbs above it.
  const fs::path previous = fs::current_path();
  // The current folder is shared by the whole process, so it is set back to the saved one at the
  // end of the test.
  fs::current_path(scratch / "proj/src");
  EXPECT_EQ(paths::find_korvel_root("deep", home), scratch / "proj");
  fs::current_path(scratch / "proj/src/deep");
  // From proj/src/deep, "../../nested" resolves to proj/nested, which has its own marker.
  EXPECT_EQ(paths::find_korvel_root("../../nested", home), scratch / "proj/nested");
  EXPECT_EQ(paths::find_korvel_root(".", home), scratch / "proj");
  fs::current_path(previous);
}

TEST(FindKorvelRoot, SymbolicLinkDoesNotCount) {
  ScratchDir scratch;
  fs::create_directories(scratch / "real/.korvel");
  fs::create_directories(scratch / "other");
  // The `.korvel` in "other" is a symlink to a real marker folder; the search does not accept it,
  // so no root is found.
  fs::create_directory_symlink(scratch / "real/.korvel", scratch / "other/.korvel");
  EXPECT_EQ(paths::find_korvel_root(scratch / "other", scratch / "home"), std::nullopt);
}

TEST(FindKorvelRoot, TheUserDataFolderIsNeverAProject) {
  ScratchDir scratch;
  const fs::path home = scratch / "home";
  fs::create_directories(home / ".korvel");
  fs::create_directories(home / "notes/2026");
  fs::create_directories(home / "code/app/.korvel");
  fs::create_directories(home / "code/app/src");
  fs::create_directory_symlink(home, scratch / "home-link");

  // The climb from "notes/2026" reaches home, whose `.korvel` is the user data folder and is not
  // taken as a project.
  EXPECT_EQ(paths::find_korvel_root(home / "notes/2026", home), std::nullopt);
  EXPECT_EQ(paths::find_korvel_root(home, home), std::nullopt);
  EXPECT_EQ(paths::find_korvel_root(home / "code/app/src", home), home / "code/app");
  // The same folder named another way is still the user's.
  EXPECT_EQ(paths::find_korvel_root(home / "notes", scratch / "home-link"), std::nullopt);
  // With no home given, home's `.korvel` is an ordinary marker, and home itself is returned.
  EXPECT_EQ(paths::find_korvel_root(home / "notes", std::nullopt), home);

  // Callers pass the home folder of the user's folders.
  const platform::UserFolders folders = testing::folders_at(home);
  EXPECT_EQ(paths::find_korvel_root(home / "notes/2026", folders.home), std::nullopt);
  EXPECT_EQ(paths::find_korvel_root(home / "code/app/src", folders.home), home / "code/app");
}

// Runs find_korvel_root(start) in a child process as user `uid`; returns the root found (or
// "none") and the log lines, one per line.
std::pair<std::string, std::string> find_as_user(uid_t uid, const fs::path& start) {
  // After fork the child has its own memory, so its answer comes back through this pipe.
  int pipe_fds[2];
  EXPECT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    // The group is dropped before the user, because a process that is no longer root could not
    // change its group afterwards. Exit code 3 marks a failed drop.
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    std::string lines;
    // The child's log goes to a callback that appends each line with a newline, so the warnings
    // can be compared as text.
    log::install_for_test(0, [&](const std::string& line) { lines += line + "\n"; });
    const auto root = paths::find_korvel_root(start, std::nullopt);
    const std::string answer = (root ? root->string() : "none") + "\n" + lines;
    // A short write gives exit code 4, which the parent's status check reports.
    const bool written =
        ::write(pipe_fds[1], answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
    ::_exit(written ? 0 : 4);
  }
  ::close(pipe_fds[1]);
  std::string bytes;
  char buffer[4096];
  // Reads until end of file, which comes once the child exits. This works only because the parent
  // closed its own write end first; otherwise the read would block forever.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) bytes.append(buffer, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Exit status 0 means the privileges were dropped and the whole answer was written.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Everything before the first newline is the root; the rest is the log text, which is empty when
  // nothing was logged.
  const std::size_t end = bytes.find('\n');
  if (end == std::string::npos) return {bytes, ""};
  return {bytes.substr(0, end), bytes.substr(end + 1)};
}

// A `.korvel` planted by another user in a shared sticky folder above the caller's folder is
// passed over with one warning naming it; the caller's own and root's count.
TEST(FindKorvelRoot, AnotherUsersKorvelIsPassedOverWithAWarning) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders to other users";
  // Two distinct non-root uids: the child searches as kCaller, and kOther owns the planted marker.
  constexpr uid_t kCaller = 65534;
  constexpr uid_t kOther = 4242;
  ScratchDir scratch;
  // 0755 lets the unprivileged caller traverse the scratch folder.
  fs::permissions(scratch.path(), fs::perms(0755));
  const fs::path shared = scratch / "shared";
  fs::create_directories(shared / ".korvel");
  // 01777 makes "shared" world-writable with the sticky bit set, which is the shared-folder case
  // under test; its `.korvel` is then given to kOther.
  fs::permissions(shared, fs::perms(01777));
  ASSERT_EQ(::chown((shared / ".korvel").c_str(), kOther, kOther), 0);
  fs::create_directories(shared / "work/deep");
  ASSERT_EQ(::chown((shared / "work").c_str(), kCaller, kCaller), 0);
  ASSERT_EQ(::chown((shared / "work/deep").c_str(), kCaller, kCaller), 0);

  const std::string warning =
      "Skipping " + (shared / ".korvel").string() + ": owned by another user (uid 4242)";
  auto [root, lines] = find_as_user(kCaller, shared / "work/deep");
  EXPECT_EQ(root, "none");
  // Exactly one log line, so only the planted marker is warned about.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
  EXPECT_NE(lines.find(warning), std::string::npos) << lines;

  // The caller's own project above the planted one is found.
  fs::create_directories(scratch / ".korvel");
  ASSERT_EQ(::chown((scratch / ".korvel").c_str(), kCaller, kCaller), 0);
  std::tie(root, lines) = find_as_user(kCaller, shared / "work/deep");
  EXPECT_EQ(root, scratch.path().string());
  // The search still passes the planted marker on its way up, so the warning is logged again.
  EXPECT_NE(lines.find(warning), std::string::npos) << lines;

  // Its own `.korvel`, and one owned by root, are projects; nothing is warned about.
  fs::create_directories(shared / "work/.korvel");
  ASSERT_EQ(::chown((shared / "work/.korvel").c_str(), kCaller, kCaller), 0);
  std::tie(root, lines) = find_as_user(kCaller, shared / "work/deep");
  EXPECT_EQ(root, (shared / "work").string());
  EXPECT_EQ(lines, "");
  // The same marker handed to root still counts as a project, with no warning.
  ASSERT_EQ(::chown((shared / "work/.korvel").c_str(), 0, 0), 0);
  std::tie(root, lines) = find_as_user(kCaller, shared / "work/deep");
  EXPECT_EQ(root, (shared / "work").string());
  EXPECT_EQ(lines, "");
}

// ensure_dir creates missing parents and does nothing for a folder that already exists. When a
// path piece is a regular file, it throws a ContextError that names the target and has one cause
// attached.
TEST(EnsureDir, CreatesParentsAndReportsFailure) {
  ScratchDir scratch;
  paths::ensure_dir(scratch / "a/b/c");
  EXPECT_TRUE(fs::is_directory(scratch / "a/b/c"));
  paths::ensure_dir(scratch / "a/b/c");  // already there
  testing::write_file(scratch / "file", "x");
  try {
    paths::ensure_dir(scratch / "file/sub");
    // Reached only if no exception was thrown.
    FAIL();
  } catch (const ContextError& error) {
    EXPECT_EQ(error.message(), "Failed to create directory: " + (scratch / "file/sub").string());
    EXPECT_EQ(error.causes().size(), 1u);
  }
}

TEST(GlobalIndexPath, FollowsHome) {
  ScratchDir scratch;
  // The index file sits in `.korvel` under the home of the folders passed in.
  EXPECT_EQ(paths::global_index_path(testing::folders_at(scratch.path())),
            scratch / ".korvel/global_index.sqlite");
  // A relative HOME is ignored in favour of the passwd entry.
  const platform::UserFolders relative =
      platform::resolve_user_folders(Settings{.home = "relative/home"});
  EXPECT_TRUE(paths::global_index_path(relative).is_absolute());
}

TEST(UserKorvelDir, TheFoldersPassedInDecide) {
  ScratchDir scratch;
  // Stays: the environment names another home; only the folders passed in may count.
  testing::ScopedEnv home("HOME", (scratch / "env-home").string());
  // Only the home is set; the other two members are left empty.
  const platform::UserFolders folders{scratch / "home", std::nullopt, std::nullopt};
  EXPECT_EQ(paths::user_korvel_dir(folders), scratch / "home/.korvel");
  EXPECT_EQ(paths::global_index_path(folders), scratch / "home/.korvel/global_index.sqlite");
  EXPECT_EQ(paths::ensure_user_korvel_dir(folders), scratch / "home/.korvel");
  EXPECT_TRUE(fs::is_directory(scratch / "home/.korvel"));
  // The folder is created under the passed-in home and nothing is created under HOME from the
  // environment.
  EXPECT_FALSE(fs::exists(scratch / "env-home"));
  // The unary plus turns each captureless lambda into a function pointer, so both fit one
  // initializer list of a single type.
  for (const auto& call : {+[] { paths::user_korvel_dir(platform::UserFolders{}); },
                           +[] { paths::ensure_user_korvel_dir(platform::UserFolders{}); }}) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const ContextError& error) {
      // A default UserFolders has no home, so both calls throw this message.
      EXPECT_EQ(error.one_line(), "Cannot determine home directory");
    }
  }
}

class PlainOutput : public ::testing::Test {
 protected:
  // Colour starts off in each test and is off again after, so one test enabling it does not leak
  // into the next.
  void SetUp() override { style::set_enabled(false); }
  void TearDown() override { style::set_enabled(false); }
};

// Labels are padded to 22 characters, counting characters and not bytes, then followed by one
// space. "Project" is 7 characters, so it gets 15 padding spaces plus the separator. A label of 22
// or more gets only the separator.
TEST_F(PlainOutput, StatusLinePadsLabelTo22Characters) {
  EXPECT_EQ(utils::status_line("Project", utils::StatusLevel::Ok, "demo"),
            "  ✓  Project                demo\n");
  EXPECT_EQ(utils::status_line("Ünïcode", utils::StatusLevel::Info, "v"),
            "  ℹ  Ünïcode                v\n");
  const std::string long_label = "A label of twenty-two+";
  EXPECT_EQ(utils::status_line(long_label, utils::StatusLevel::Warning, "x"),
            "  ⚠  " + long_label + " x\n");
  EXPECT_EQ(utils::status_line("L", utils::StatusLevel::Error, "bad"),
            "  ✗  L                      bad\n");
}

TEST_F(PlainOutput, StatusLineColours) {
  // With colour on, the icon is bold green, the padded label is dim with its padding inside the
  // dim span, and the value is green; each span ends with a reset.
  style::set_enabled(true);
  EXPECT_EQ(utils::status_line("Label", utils::StatusLevel::Ok, "v"),
            "  \x1b[1;32m✓\x1b[0m  \x1b[2mLabel                 \x1b[0m \x1b[32mv\x1b[0m\n");
}

// The same expectations as for path_check::binary_on_path_text, reached through the utils entry
// point.
TEST_F(PlainOutput, BinaryOnPath) {
  const fs::path folder = "/opt/korvel/bin";
  const std::string found = "  PATH:                  korvel binary found on PATH ✓\n";
  for (const char* path_var :
       {"/usr/bin:/opt/korvel/bin/", "/usr/bin: /opt/korvel/bin :/bin", "/opt//korvel/bin",
        "/usr/bin:/opt/korvel/bin/.", "/opt/korvel/./bin", "/opt/korvel/lib/../bin/",
        "/opt/korvel/bin/./"}) {
    EXPECT_EQ(utils::binary_on_path_text(folder, std::string_view(path_var)), found) << path_var;
  }
  // Only the recipe of this system's shells.
  std::string rule;
  for (int i = 0; i < 49; ++i) rule += "─";
  EXPECT_EQ(utils::binary_on_path_text(folder, std::nullopt),
            "\n  ⚠  korvel is NOT on your system PATH.\n  " + rule +
                "\n  To fix permanently, run ONE of these:\n\n"
                "  Bash / Zsh (~/.bashrc or ~/.zshrc):\n"
                "    export PATH=\"$PATH:/opt/korvel/bin\"\n\n");
  for (const char* path_var :
       {"/opt/Korvel/bin", "/opt/korvel", "/opt/korvel/bin/..", ".", "", ":"}) {
    EXPECT_NE(utils::binary_on_path_text(folder, std::string_view(path_var)), found) << path_var;
  }
  EXPECT_EQ(utils::binary_on_path_text("/opt/korvel/bin/", std::string_view("/opt/korvel/bin/.")),
            found);
}

}  // namespace
}  // namespace korvel
