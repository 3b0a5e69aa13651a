// The `snapshot` command: the file's exact bytes, the git placeholders and the pruning of the
// conversations folder, run in-process through its row, and once through the binary.
#include "cli/commands/snapshot.hpp"

#include <git2.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/style.hpp"
#include "cli/banner.hpp"
#include "core/documents/session.hpp"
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
using testing::write_file;

// 2026-01-31T09:05:07Z
constexpr SystemTime kAt{std::chrono::seconds(1769850307)};

std::string expected_text(const std::string& timestamp, const std::string& branch,
                          const std::string& commit, const std::string& note_part) {
  return "# Korvel Conversation Snapshot\n**Timestamp**: " + timestamp + "\n**Git Branch**: " +
         branch + "\n**Last Commit**: " + commit + "\n" + note_part +
         "\n## Context at Snapshot Time\n*(Add agent context, decisions, and next steps here.)*\n\n"
         "## Files Changed This Session\n*(Populated by `korvel watch` in future versions.)*\n\n"
         "## Open Questions\n- [ ] *(none recorded)*\n";
}

class SnapshotCommandTest : public ::testing::Test {
 protected:
  SnapshotCommandTest() : colour_was_(style::enabled()), home_env_("HOME", home().string()) {
    style::set_enabled(false);
    banner_ = cli::banner_text();
    fs::create_directories(home());
    root_ = scratch_ / "work" / "proj";
    fs::create_directories(utils::korvel_dir(root_));
    manifest::save(manifest::new_manifest("proj", root_, "rust"), root_);
  }
  ~SnapshotCommandTest() override { style::set_enabled(colour_was_); }

  fs::path home() const { return scratch_ / "home"; }
  fs::path folder() const { return utils::korvel_dir(root_) / "conversations"; }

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
  ScopedEnv home_env_;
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

  // A second snapshot in the same second replaces the first; the note is kept verbatim.
  const auto noted = run({"snapshot", "--note", "first line\n  second *line*"},
                         kAt + std::chrono::milliseconds(250));
  EXPECT_EQ(noted.exit_code, 0) << noted.err;
  EXPECT_EQ(read_file(file),
            expected_text("2026-01-31T09:05:07.250+00:00", "unknown", "(none)",
                          "\n## Session Note\nfirst line\n  second *line*\n"));
  EXPECT_EQ(names(), std::vector<std::string>{"2026-01-31_09-05-07.md"});

  // The session context shows the newest snapshot.
  run({"snapshot", "-n", "later"}, kAt + std::chrono::seconds(1));
  const auto latest = session::gather_facts(root_).snapshot;
  ASSERT_TRUE(latest.has_value());
  EXPECT_NE(latest->find("## Session Note\nlater\n"), std::string::npos) << *latest;

  // In colour: the camera cyan, the name bold.
  testing::ArmOptions options{.cwd = root_, .home = home(), .clock = &clock_, .color = true};
  const auto coloured = testing::run_arm({"snapshot"}, options);
  EXPECT_NE(coloured.out.find("\n\x1b[36m📸\x1b[0m Snapshot saved: \x1b[1m2026-01-31_09-05-08.md"),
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

TEST_F(SnapshotCommandTest, PrunesTheFirstMarkdownEntriesByPlainUnlink) {
  fs::create_directories(folder());
  write_file(folder() / "0-notes.md", "hand-written");
  fs::create_directories(folder() / "1-x.md");
  write_file(folder() / "1-x.md" / "keep.txt", "kept");
  write_file(root_ / "target.md", "the link's target");
  fs::create_symlink(root_ / "target.md", folder() / "2-y.md");
  write_file(folder() / "notes.txt", "not counted");
  for (int i = 0; i < 99; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "2025-01-01_00-00-%02d.md", i % 60);
    if (i >= 60) std::snprintf(name, sizeof name, "2025-01-01_00-01-%02d.md", i - 60);
    write_file(folder() / name, "old");
  }

  const auto result = run({"snapshot"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(after_banner(result), "\n📸 Snapshot saved: 2026-01-31_09-05-07.md\n\n");

  // 103 entries: the first three go; the folder refuses a plain unlink and keeps what it holds.
  EXPECT_FALSE(fs::exists(folder() / "0-notes.md"));
  EXPECT_TRUE(fs::is_directory(folder() / "1-x.md"));
  EXPECT_EQ(read_file(folder() / "1-x.md" / "keep.txt"), "kept");
  EXPECT_FALSE(fs::is_symlink(folder() / "2-y.md"));
  EXPECT_EQ(read_file(root_ / "target.md"), "the link's target");
  EXPECT_EQ(read_file(folder() / "notes.txt"), "not counted");
  const auto left = names();
  EXPECT_EQ(left.size(), 102u);  // 1-x.md, 99 old ones, the new one and notes.txt
  EXPECT_EQ(left.front(), "1-x.md");
  EXPECT_EQ(left[1], "2025-01-01_00-00-00.md");

  // Now 101 Markdown entries: the folder stays, so the oldest snapshot goes.
  run({"snapshot"}, kAt + std::chrono::seconds(1));
  EXPECT_FALSE(fs::exists(folder() / "2025-01-01_00-00-00.md"));
  EXPECT_TRUE(fs::is_directory(folder() / "1-x.md"));
  EXPECT_EQ(names().size(), 102u);
}

TEST_F(SnapshotCommandTest, FailuresEndTheCommandWithoutTheConfirmation) {
  // The conversations folder cannot be made: a file stands in its place.
  write_file(folder(), "in the way");
  const auto blocked = run({"snapshot"});
  EXPECT_EQ(blocked.exit_code, 1);
  EXPECT_NE(blocked.err.find("Failed to create directory"), std::string::npos) << blocked.err;
  EXPECT_EQ(after_banner(blocked), "");
  fs::remove(folder());

  // The snapshot's own name is taken by a folder.
  fs::create_directories(folder() / "2026-01-31_09-05-07.md");
  const auto taken = run({"snapshot"});
  EXPECT_EQ(taken.exit_code, 1);
  EXPECT_EQ(taken.err, "Error: Is a directory (os error 21)\n");
  EXPECT_EQ(after_banner(taken), "");

  const auto outside = testing::run_arm({"snapshot"}, {.cwd = home(), .home = home()});
  EXPECT_EQ(outside.exit_code, 1);
  EXPECT_EQ(outside.err.rfind("Error: No Korvel project detected", 0), 0u) << outside.err;
}

TEST_F(SnapshotCommandTest, BinarySavesASnapshot) {
  const auto result =
      testing::run_korvel({"snapshot", "-n", "from the binary"}, root_, {{"HOME", home().string()}});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.out.find("\n📸 Snapshot saved: "), std::string::npos) << result.out;
  const auto files = names();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(read_file(folder() / files.front()).find("\n## Session Note\nfrom the binary\n\n"),
            std::string::npos);
}

}  // namespace
}  // namespace korvel
