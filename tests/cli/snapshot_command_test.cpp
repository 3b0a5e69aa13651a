// The `snapshot` command: the file's exact bytes, the git placeholders, the pruning of its own
// snapshots and the refusal of links, run in-process through its row, and once through the binary.
#include "cli/commands/snapshot.hpp"

#include <git2.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/style.hpp"
#include "cli/banner.hpp"
#include "core/documents/session_context.hpp"
#include "core/paths/paths.hpp"
#include "core/project/manifest.hpp"
#include "support/clock.hpp"
#include "support/run_arm.hpp"
#include "support/scratch.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

// 2026-01-31T09:05:07Z
constexpr SystemTime kAt{std::chrono::seconds(1769850307)};

std::string expected_text(const std::string& timestamp, const std::string& branch,
                          const std::string& commit, const std::string& note_part) {
  return "# Korvel Conversation Snapshot\n**Timestamp**: " + timestamp +
         "\n**Git Branch**: " + branch + "\n**Last Commit**: " + commit + "\n" + note_part +
         "\n## Context at Snapshot Time\n*(Add agent context, decisions, and next steps here.)*\n\n"
         "## Files Changed This Session\n*(Populated by `korvel watch` in future versions.)*\n\n"
         "## Open Questions\n- [ ] *(none recorded)*\n";
}

class SnapshotCommandTest : public ::testing::Test {
 protected:
  SnapshotCommandTest() : colour_was_(style::enabled()) {
    style::set_enabled(false);
    banner_ = cli::banner_text();
    fs::create_directories(home());
    root_ = scratch_ / "work" / "proj";
    fs::create_directories(paths::korvel_dir(root_));
    manifest::save(manifest::new_manifest("proj", root_, "rust"), root_);
  }
  ~SnapshotCommandTest() override { style::set_enabled(colour_was_); }

  fs::path home() const { return scratch_ / "home"; }
  fs::path folder() const { return paths::korvel_dir(root_) / "conversations"; }

  testing::RunResult run(const std::vector<std::string>& args, SystemTime at = kAt) {
    clock_.set(at);
    return testing::run_arm(args, {.cwd = root_, .home = home(), .clock = &clock_});
  }

  std::string after_banner(const testing::RunResult& result) const {
    EXPECT_EQ(result.out.rfind(banner_, 0), 0u) << result.out;
    return result.out.substr(std::min(banner_.size(), result.out.size()));
  }

  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder())) {
      found.push_back(entry.path().filename());
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  // A repository at the project root whose HEAD is one commit "First" on `branch`.
  void init_git(const char* branch) {
    git_libgit2_init();
    git_repository* repo = nullptr;
    git_repository_init_options options = GIT_REPOSITORY_INIT_OPTIONS_INIT;
    options.initial_head = branch;
    ASSERT_EQ(git_repository_init_ext(&repo, root_.c_str(), &options), 0);
    git_index* index = nullptr;
    git_oid tree_id;
    git_oid commit_id;
    git_tree* tree = nullptr;
    git_signature* signature = nullptr;
    ASSERT_EQ(git_repository_index(&index, repo), 0);
    ASSERT_EQ(git_index_write_tree(&tree_id, index), 0);
    ASSERT_EQ(git_tree_lookup(&tree, repo, &tree_id), 0);
    ASSERT_EQ(git_signature_new(&signature, "Tester", "tester@example.invalid", 1700000000, 0), 0);
    ASSERT_EQ(git_commit_create(&commit_id, repo, "HEAD", signature, signature, nullptr,
                                "First line\n\nBody", tree, 0, nullptr),
              0);
    git_signature_free(signature);
    git_tree_free(tree);
    git_index_free(index);
    git_repository_free(repo);
    git_libgit2_shutdown();
  }

  ScratchDir scratch_;
  bool colour_was_;
  std::string banner_;
  fs::path root_;
  testing::FixedClock clock_{kAt};
};

TEST_F(SnapshotCommandTest, WritesTheTemplateWithPlaceholdersOutsideGit) {
  const auto plain = run({"snapshot"});
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(plain.err, "");
  EXPECT_EQ(after_banner(plain), "\n📸 Snapshot saved: 2026-01-31_09-05-07.md\n\n");
  const fs::path file = folder() / "2026-01-31_09-05-07.md";
  EXPECT_EQ(read_file(file), expected_text("2026-01-31T09:05:07+00:00", "unknown", "(none)", ""));

  // A second snapshot in the same second takes the next name, the first stays; the note is kept
  // verbatim.
  const auto noted = run({"snapshot", "--note", "first line\n  second *line*"},
                         kAt + std::chrono::milliseconds(250));
  EXPECT_EQ(noted.exit_code, 0) << noted.err;
  EXPECT_EQ(after_banner(noted), "\n📸 Snapshot saved: 2026-01-31_09-05-07_2.md\n\n");
  EXPECT_EQ(read_file(folder() / "2026-01-31_09-05-07_2.md"),
            expected_text("2026-01-31T09:05:07.250+00:00", "unknown", "(none)",
                          "\n## Session Note\nfirst line\n  second *line*\n"));
  EXPECT_EQ(read_file(file), expected_text("2026-01-31T09:05:07+00:00", "unknown", "(none)", ""));
  EXPECT_EQ(names(),
            (std::vector<std::string>{"2026-01-31_09-05-07.md", "2026-01-31_09-05-07_2.md"}));

  // The session context shows the newest snapshot.
  run({"snapshot", "-n", "later"}, kAt + std::chrono::seconds(1));
  const auto latest = session_context::gather_facts(root_).snapshot;
  ASSERT_TRUE(latest.has_value());
  EXPECT_NE(latest->find("## Session Note\nlater\n"), std::string::npos) << *latest;

  // In colour: the camera cyan, the name bold.
  testing::ArmOptions options{.cwd = root_, .home = home(), .clock = &clock_, .color = true};
  const auto coloured = testing::run_arm({"snapshot"}, options);
  EXPECT_NE(
      coloured.out.find("\n\x1b[36m📸\x1b[0m Snapshot saved: \x1b[1m2026-01-31_09-05-08_2.md"),
      std::string::npos)
      << coloured.out;
}

TEST_F(SnapshotCommandTest, ReadsBranchAndCommitSummaryOfTheRepository) {
  init_git("feature/x");
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(run({"snapshot"}).exit_code, 0);
  EXPECT_EQ(read_file(folder() / "2026-01-31_09-05-07.md"),
            expected_text("2026-01-31T09:05:07+00:00", "feature/x", "First line", ""));
}

// "YYYY-MM-DD_HH-MM-SS.md" for the `n`-th second after 2025-01-01T00:00:00.
std::string dated_name(int year, int n) {
  char name[32];
  std::snprintf(name, sizeof name, "%04d-01-01_%02d-%02d-%02d.md", year, n / 3600, n / 60 % 60,
                n % 60);
  return name;
}

TEST_F(SnapshotCommandTest, PrunesOnlyItsOwnSnapshotsOldestFirst) {
  fs::create_directories(folder());
  // The user's entries, some sorting before the dated names and some after: never counted,
  // never removed.
  write_file(folder() / "0-notes.md", "hand-written");
  fs::create_directories(folder() / "1-x.md");
  write_file(root_ / "target.md", "the link's target");
  fs::create_symlink(root_ / "target.md", folder() / "2025-01-01_00-00-00.md");
  for (int i = 0; i < 100; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "topic-%03d.md", i);
    write_file(folder() / name, "topic");
  }
  for (int i = 1; i <= 99; ++i) write_file(folder() / dated_name(2025, i), "old");
  const std::size_t user_entries = 103;

  // 99 snapshots and the new one: nothing goes.
  const auto result = run({"snapshot"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(after_banner(result), "\n📸 Snapshot saved: 2026-01-31_09-05-07.md\n\n");
  EXPECT_EQ(names().size(), user_entries + 100);

  // One more: the oldest snapshot goes, and the user's entries all stay.
  EXPECT_EQ(run({"snapshot"}, kAt + std::chrono::seconds(1)).exit_code, 0);
  EXPECT_FALSE(fs::exists(folder() / dated_name(2025, 1)));
  EXPECT_TRUE(fs::exists(folder() / dated_name(2025, 2)));
  EXPECT_TRUE(fs::exists(folder() / "2026-01-31_09-05-07.md"));
  EXPECT_TRUE(fs::exists(folder() / "2026-01-31_09-05-08.md"));
  EXPECT_EQ(read_file(folder() / "0-notes.md"), "hand-written");
  EXPECT_TRUE(fs::is_directory(folder() / "1-x.md"));
  EXPECT_TRUE(fs::is_symlink(folder() / "2025-01-01_00-00-00.md"));
  EXPECT_EQ(read_file(root_ / "target.md"), "the link's target");
  EXPECT_TRUE(fs::exists(folder() / "topic-099.md"));
  EXPECT_EQ(names().size(), user_entries + 100);
}

// A clock set back makes the new snapshot the oldest by name: it stays, the next oldest goes.
TEST_F(SnapshotCommandTest, NeverPrunesTheSnapshotJustWritten) {
  fs::create_directories(folder());
  for (int i = 0; i < 100; ++i) write_file(folder() / dated_name(2027, i), "later");
  const auto result = run({"snapshot"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(fs::exists(folder() / "2026-01-31_09-05-07.md"));
  EXPECT_FALSE(fs::exists(folder() / dated_name(2027, 0)));
  EXPECT_EQ(names().size(), 100u);
}

// The folder, or the snapshot's name, as a link to the user's files: refused naming the link,
// and nothing is written or removed there.
TEST_F(SnapshotCommandTest, LinksInTheConversationsFolderAreRefused) {
  const fs::path notes = scratch_ / "notes";
  fs::create_directories(notes);
  for (int i = 0; i < 105; ++i) write_file(notes / dated_name(2025, i), "a note");
  fs::create_symlink(notes, folder());
  const auto linked = run({"snapshot"});
  EXPECT_EQ(linked.exit_code, 1);
  EXPECT_EQ(linked.err, "Error: Refusing to follow a symbolic link: " + folder().string() + "\n");
  EXPECT_EQ(after_banner(linked), "");
  std::size_t left = 0;
  for (const auto& entry : fs::directory_iterator(notes)) left += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(left, 105u);

  // A link at the second's name is an entry like any other: it stays, and the snapshot takes the
  // next name of that second.
  fs::remove(folder());
  fs::create_directories(folder());
  write_file(notes / "mine.md", "mine");
  fs::create_symlink(notes / "mine.md", folder() / "2026-01-31_09-05-07.md");
  const auto named = run({"snapshot"});
  EXPECT_EQ(named.exit_code, 0) << named.err;
  EXPECT_EQ(after_banner(named), "\n📸 Snapshot saved: 2026-01-31_09-05-07_2.md\n\n");
  EXPECT_TRUE(fs::is_symlink(folder() / "2026-01-31_09-05-07.md"));
  EXPECT_EQ(read_file(notes / "mine.md"), "mine");
}

// Snapshots of one second never replace each other: each takes the next free name, and the
// newest (by time, then by its number, "_10" after "_9") is the one the session context reads
// and the last one pruning removes.
TEST_F(SnapshotCommandTest, SnapshotsOfOneSecondAllStayAndTheLastIsTheNewest) {
  std::vector<std::string> saved;
  for (int i = 1; i <= 10; ++i) {
    const auto result = run({"snapshot", "-n", "note " + std::to_string(i)});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    saved.push_back(after_banner(result));
  }
  EXPECT_EQ(saved[0], "\n📸 Snapshot saved: 2026-01-31_09-05-07.md\n\n");
  EXPECT_EQ(saved[1], "\n📸 Snapshot saved: 2026-01-31_09-05-07_2.md\n\n");
  EXPECT_EQ(saved[9], "\n📸 Snapshot saved: 2026-01-31_09-05-07_10.md\n\n");
  EXPECT_NE(read_file(folder() / "2026-01-31_09-05-07.md").find("note 1\n"), std::string::npos);
  EXPECT_NE(read_file(folder() / "2026-01-31_09-05-07_2.md").find("note 2\n"), std::string::npos);
  const auto latest = session_context::read_latest_snapshot(folder());
  ASSERT_TRUE(latest.has_value());
  EXPECT_NE(latest->find("note 10\n"), std::string::npos);

  // With 100 snapshots kept (90 of them later), the next ones remove the oldest of that second:
  // the plain name, then "_2", never "_10" before "_3".
  for (int i = 1; i <= 90; ++i) write_file(folder() / dated_name(2027, i), "later");
  EXPECT_EQ(names().size(), 100u);
  EXPECT_EQ(run({"snapshot"}, kAt + std::chrono::seconds(1)).exit_code, 0);
  EXPECT_EQ(run({"snapshot"}, kAt + std::chrono::seconds(1)).exit_code, 0);
  EXPECT_EQ(names().size(), 100u);
  EXPECT_FALSE(fs::exists(folder() / "2026-01-31_09-05-07.md"));
  EXPECT_FALSE(fs::exists(folder() / "2026-01-31_09-05-07_2.md"));
  EXPECT_TRUE(fs::exists(folder() / "2026-01-31_09-05-07_3.md"));
  EXPECT_TRUE(fs::exists(folder() / "2026-01-31_09-05-07_10.md"));
  EXPECT_TRUE(fs::exists(folder() / "2026-01-31_09-05-08_2.md"));
}

// The per-user data folder `~/.korvel` is not a project: a folder under the home folder that is
// not in a project gets the no-project error, and nothing is written into `~/.korvel`.
TEST_F(SnapshotCommandTest, TheUsersOwnKorvelFolderIsNoProject) {
  fs::create_directories(home() / ".korvel");
  fs::create_directories(home() / "notes");
  const auto result = testing::run_arm({"snapshot"}, {.cwd = home() / "notes", .home = home()});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err.rfind("Error: No Korvel project detected", 0), 0u) << result.err;
  EXPECT_TRUE(fs::is_empty(home() / ".korvel"));
}

TEST_F(SnapshotCommandTest, ANoteThatIsNotUtf8IsRefusedAndNothingWritten) {
  const auto result = run({"snapshot", "-n", "caf\xe9"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "Error: JSON text is not valid UTF-8\n");
  EXPECT_EQ(after_banner(result), "");
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(SnapshotCommandTest, FailuresEndTheCommandWithoutTheConfirmation) {
  // The conversations folder cannot be made: a file stands in its place.
  write_file(folder(), "in the way");
  const auto blocked = run({"snapshot"});
  EXPECT_EQ(blocked.exit_code, 1);
  EXPECT_NE(blocked.err.find("Failed to create directory"), std::string::npos) << blocked.err;
  EXPECT_EQ(after_banner(blocked), "");
  fs::remove(folder());

  // The snapshot cannot be created: the folder is read-only to its owner. Root writes anyway, so
  // this step runs only unprivileged.
  if (::geteuid() != 0) {
    fs::create_directories(folder());
    fs::permissions(folder(), fs::perms::owner_read | fs::perms::owner_exec);
    const auto refused = run({"snapshot"});
    fs::permissions(folder(), fs::perms::owner_all);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("Permission denied (os error 13)"), std::string::npos)
        << refused.err;
    EXPECT_EQ(after_banner(refused), "");
  }

  const auto outside = testing::run_arm({"snapshot"}, {.cwd = home(), .home = home()});
  EXPECT_EQ(outside.exit_code, 1);
  EXPECT_EQ(outside.err.rfind("Error: No Korvel project detected", 0), 0u) << outside.err;
}

TEST_F(SnapshotCommandTest, BinarySavesASnapshot) {
  const auto result = testing::run_korvel({"snapshot", "-n", "from the binary"}, root_,
                                          {{"HOME", home().string()}});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.out.find("\n📸 Snapshot saved: "), std::string::npos) << result.out;
  const auto files = names();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(read_file(folder() / files.front()).find("\n## Session Note\nfrom the binary\n\n"),
            std::string::npos);
}

}  // namespace
}  // namespace korvel
