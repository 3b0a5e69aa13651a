// The `backup` and `export` commands, run in-process through their rows, and `export` once
// through the binary.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/style.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "cli/banner.hpp"
#include "core/index/local_index.hpp"
#include "core/paths/paths.hpp"
#include "core/project/manifest.hpp"
#include "support/clock.hpp"
#include "support/index_rows.hpp"
#include "support/non_regular_files.hpp"
#include "support/run_arm.hpp"
#include "support/scratch.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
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
      : colour_was_(style::enabled()), clock_(rfc3339::parse("2026-03-01T12:00:00Z")) {
    style::set_enabled(false);
    banner_ = cli::banner_text();
    fs::create_directories(home());
    fs::create_directories(root() / "src");
    fs::create_directories(paths::korvel_dir(root()));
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

  ScratchDir scratch_;
  bool colour_was_;
  testing::FixedClock clock_;
  std::string banner_;
};

// The index is open and its rows are still in the write-ahead log while the backup runs.
TEST_F(BackupExportTest, BackupCopiesAnIndexInUseThatOpensWithItsRows) {
  sqlite::Database live = local_index::bootstrap_local_index(root());
  testing::index_rows(live, root() / "src" / "lib.rs", "hash-1", {});
  const std::int64_t units = local_index::count_units(live);
  ASSERT_GT(units, 0);

  const auto result = run({"backup"}, root() / "src");
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const fs::path target = paths::korvel_dir(root()) / "backups" / "backup_20260301_120000";
  // The log line (stamped with the real time) comes first.
  EXPECT_TRUE(after_banner(result).ends_with(
      "  INFO ai_korvel::utils: Backup created at: " + target.string() + "\n  ✓ Backup → " +
      target.string() + "\n✓ Backup complete.\n"))
      << result.out;

  sqlite::Database copy = local_index::open_local_index(target / "index.sqlite");
  EXPECT_EQ(local_index::count_units(copy), units);
  EXPECT_EQ(local_index::recent_files(copy), local_index::recent_files(live));
  EXPECT_TRUE(fs::exists(target / "korvel_manifest.json"));
  EXPECT_FALSE(fs::exists(target / "backups"));

  // A second backup in the same second fills the same folder.
  const auto again = run({"backup"}, root());
  EXPECT_EQ(again.exit_code, 0) << again.err;
  std::vector<fs::path> backups;
  for (const auto& entry : fs::directory_iterator(paths::korvel_dir(root()) / "backups")) {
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

// The names `tar -tzf` lists for `archive`, sorted.
std::vector<std::string> tar_listing(const fs::path& archive) {
  const auto listed =
      testing::run_program("/usr/bin/tar", {"-tzf", archive.string()}, archive.parent_path(), {});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  std::vector<std::string> names;
  for (const std::string_view line : text::lines(listed.out)) names.emplace_back(line);
  std::sort(names.begin(), names.end());
  return names;
}

// The size as the archive line shows it.
std::string shown_size(const fs::path& file) {
  const auto bytes = fs::file_size(file);
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024);
  return text;
}

std::string archive_text(const std::string& output, const fs::path& written) {
  return "\n📦 Exporting .korvel/ → " + output + "\n\n  ✓ Archive written: " + output + " (" +
         shown_size(written) + ")\n\n";
}

// A FIFO and a socket left in `.korvel` are passed over by both commands with one warning
// each, and the rest is copied.
TEST_F(BackupExportTest, AFifoOrSocketInTheProjectFolderIsPassedOver) {
  // Stays: the staging copy goes under std::filesystem::temp_directory_path, which reads TMPDIR.
  const testing::ScopedEnv tmp("TMPDIR", (scratch_ / "tmp").string());
  fs::create_directories(scratch_ / "tmp");
  const fs::path korvel = paths::korvel_dir(root());
  const fs::path fifo = korvel / "pipe";
  testing::make_fifo(fifo);
  const fs::path socket_path = korvel / "sock";
  const testing::BoundSocket sock(socket_path);

  const auto backup = run({"backup"}, root());
  const auto exported = run({"export", "-o", "out.tgz"}, root());
  for (const auto* result : {&backup, &exported}) {
    EXPECT_EQ(result->exit_code, 0) << result->out << result->err;
    const std::string text = result->out + result->err;
    for (const fs::path& odd : {fifo, socket_path}) {
      const std::string warning =
          "Skipped " + odd.string() + ": not a regular file, folder or link";
      const std::size_t at = text.find(warning);
      EXPECT_NE(at, std::string::npos) << text;
      EXPECT_EQ(text.find(warning, at + 1), std::string::npos) << text;
    }
  }
  EXPECT_NE(backup.out.find("✓ Backup complete."), std::string::npos) << backup.out;
  const fs::path target = korvel / "backups" / "backup_20260301_120000";
  EXPECT_TRUE(fs::exists(target / "korvel_manifest.json"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(target / "pipe")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(target / "sock")));
  EXPECT_EQ(tar_listing(root() / "out.tgz"),
            (std::vector<std::string>{".korvel/", ".korvel/korvel_manifest.json",
                                      ".korvel/korvel_manifest.lock"}));
}

// The export archives a consistent copy: the index is open and its rows still in the
// write-ahead log; backups and the bridge's token are left out, a link stays a link.
TEST_F(BackupExportTest, ExportWritesTheFolderAsAGzipTarThatUnpacksToAWorkingIndex) {
  // Stays: TMPDIR names a scratch folder, to show that nothing of the export goes to the
  // temporary folder (std::filesystem::temp_directory_path reads it).
  const testing::ScopedEnv tmp("TMPDIR", (scratch_ / "tmp").string());
  fs::create_directories(scratch_ / "tmp");
  sqlite::Database live = local_index::bootstrap_local_index(root());
  testing::index_rows(live, root() / "src" / "lib.rs", "hash-1", {});
  const std::int64_t units = local_index::count_units(live);
  ASSERT_GT(units, 0);
  const fs::path korvel = paths::korvel_dir(root());
  testing::write_file(korvel / "conversations" / "snap.json", "{}");
  testing::write_file(korvel / "backups" / "backup_1" / "old.txt", "old");
  testing::write_file(korvel / "bridge_token", "secret-token");
  fs::create_symlink("../../outside", korvel / "elsewhere");

  const auto result = run({"export", "-o", "out.tgz"}, root() / "src");
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const fs::path archive = root() / "src" / "out.tgz";
  EXPECT_EQ(after_banner(result), archive_text("out.tgz", archive));
  EXPECT_EQ(tar_listing(archive),
            (std::vector<std::string>{".korvel/", ".korvel/conversations/",
                                      ".korvel/conversations/snap.json", ".korvel/elsewhere",
                                      ".korvel/index.sqlite", ".korvel/korvel_manifest.json",
                                      ".korvel/korvel_manifest.lock"}));

  const fs::path unpacked = scratch_ / "unpacked";
  fs::create_directories(unpacked);
  const auto extracted =
      testing::run_program("/usr/bin/tar", {"-xzf", archive.string()}, unpacked, {});
  ASSERT_EQ(extracted.exit_code, 0) << extracted.err;
  sqlite::Database copy = local_index::open_local_index(unpacked / ".korvel" / "index.sqlite");
  EXPECT_EQ(local_index::count_units(copy), units);
  EXPECT_EQ(local_index::recent_files(copy), local_index::recent_files(live));
  EXPECT_EQ(fs::read_symlink(unpacked / ".korvel" / "elsewhere"), "../../outside");
  EXPECT_EQ(read_file(unpacked / ".korvel" / "korvel_manifest.json"),
            read_file(korvel / "korvel_manifest.json"));

  // Nothing beside the archive, no staging copy left behind, in the project or elsewhere.
  EXPECT_EQ(tree(root() / "src"),
            (std::map<std::string, std::string>{{"lib.rs", "pub fn alpha() {}\n"},
                                                {"out.tgz", read_file(archive)}}));
  EXPECT_EQ(tree(korvel / "backups"), (std::map<std::string, std::string>{
                                          {"backup_1", "<dir>"}, {"backup_1/old.txt", "old"}}));
  EXPECT_TRUE(fs::is_empty(scratch_ / "tmp"));

  // Without --output: the default name in the current folder; an older archive is replaced.
  const auto named = run({"export"}, root());
  ASSERT_EQ(named.exit_code, 0) << named.err;
  const fs::path default_archive = root() / "korvel_export_20260301_120000.tar.gz";
  EXPECT_EQ(after_banner(named),
            archive_text("korvel_export_20260301_120000.tar.gz", default_archive));
  EXPECT_EQ(tar_listing(default_archive), tar_listing(archive));
  testing::write_file(archive, "stale");
  ASSERT_EQ(run({"export", "-o", "out.tgz"}, root() / "src").exit_code, 0);
  EXPECT_EQ(tar_listing(archive), tar_listing(default_archive));
}

// Every failure names the archive and leaves no file behind: nothing at the target, no
// temporary beside it, no staging copy.
TEST_F(BackupExportTest, ExportFailuresNameTheArchiveAndLeaveNoFile) {
  fs::create_directories(root() / "a-folder");
  fs::create_symlink(paths::korvel_dir(root()) / "index.sqlite", root() / "into-korvel.tgz");
  const auto before = tree(scratch_.path());
  struct Case {
    std::string output;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"missing/x.tgz", "No such file or directory (os error 2)"},
      {"a-folder", "Is a directory (os error 21)"},
      {".korvel/x.tgz",
       "The archive cannot be written inside " + paths::korvel_dir(root()).string()},
      {".korvel/index.sqlite",
       "The archive cannot be written inside " + paths::korvel_dir(root()).string()},
      {"into-korvel.tgz",
       "The archive cannot be written inside " + paths::korvel_dir(root()).string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    const auto result = run({"export", "-o", c.output}, root());
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "Error: Failed to write the archive " + c.output +
                              "\n\nCaused by:\n    " + c.cause + "\n");
    EXPECT_EQ(after_banner(result), "\n📦 Exporting .korvel/ → " + c.output + "\n\n");
  }
  EXPECT_EQ(tree(scratch_.path()), before);
}

// A link given as the output is followed: the file it names gets the archive, the link stays.
// "-" writes the archive to standard output alone; the command's texts go to standard error.
TEST_F(BackupExportTest, ExportFollowsALinkAndWritesToStandardOutputForADash) {
  const fs::path kept = scratch_ / "outside" / "kept.tgz";
  testing::write_file(kept, "older archive");
  fs::create_symlink(kept, root() / "link.tgz");
  const auto linked = run({"export", "-o", "link.tgz"}, root());
  ASSERT_EQ(linked.exit_code, 0) << linked.err;
  EXPECT_TRUE(fs::is_symlink(root() / "link.tgz"));
  EXPECT_EQ(after_banner(linked), archive_text("link.tgz", kept));
  EXPECT_EQ(tar_listing(kept), (std::vector<std::string>{".korvel/", ".korvel/korvel_manifest.json",
                                                         ".korvel/korvel_manifest.lock"}));

  const auto piped = run({"export", "-o", "-"}, root());
  ASSERT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_FALSE(fs::exists(root() / "-"));
  ASSERT_GT(piped.out.size(), 2u);
  EXPECT_EQ(piped.out.substr(0, 2), "\x1f\x8b");  // gzip, nothing before it
  const fs::path received = scratch_ / "received.tgz";
  testing::write_file(received, piped.out);
  EXPECT_EQ(tar_listing(received), tar_listing(kept));
  EXPECT_TRUE(piped.err.starts_with(banner_)) << piped.err;
  EXPECT_EQ(piped.err.substr(banner_.size()),
            "\n📦 Exporting .korvel/ → standard output\n\n  ✓ Archive written: standard output (" +
                shown_size(received) + ")\n\n");
}

// What a killed export left, a staging copy in the project's backups or a temporary beside an
// archive, is removed by the next export; what running exports and other writers have, stays.
TEST_F(BackupExportTest, ExportRemovesWhatKilledExportsLeft) {
  const pid_t gone = ::fork();
  if (gone == 0) _exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string dead = std::to_string(gone);
  const std::string alive = std::to_string(::getppid());
  const fs::path backups = paths::korvel_dir(root()) / "backups";
  testing::write_file(backups / (".export." + dead + ".0.tmp") / ".korvel" / "index.sqlite",
                      "copy");
  testing::write_file(backups / (".export." + alive + ".1.tmp") / ".korvel" / "index.sqlite",
                      "copy");
  testing::write_file(root() / ("out.tgz." + dead + ".2.tmp"), "part");
  testing::write_file(root() / ("korvel_export_20260101_000000.tar.gz." + dead + ".0.tmp"), "part");
  testing::write_file(root() / ("korvel_export_20260101_000000.tar.gz." + alive + ".0.tmp"),
                      "part");
  testing::write_file(root() / ("notes.txt." + dead + ".0.tmp"), "someone else's");

  const auto result = run({"export", "-o", "out.tgz"}, root());
  ASSERT_EQ(result.exit_code, 0) << result.err;
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(backups)) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{".export." + alive + ".1.tmp"});
  EXPECT_FALSE(fs::exists(root() / ("out.tgz." + dead + ".2.tmp")));
  EXPECT_FALSE(fs::exists(root() / ("korvel_export_20260101_000000.tar.gz." + dead + ".0.tmp")));
  EXPECT_TRUE(fs::exists(root() / ("korvel_export_20260101_000000.tar.gz." + alive + ".0.tmp")));
  EXPECT_TRUE(fs::exists(root() / ("notes.txt." + dead + ".0.tmp")));
  for (const std::string& name : tar_listing(root() / "out.tgz")) {
    EXPECT_EQ(name.find("backups"), std::string::npos) << name;
  }
}

// A disk that fills up while the archive is written (here a file size limit) fails naming the
// archive, and nothing of it is left.
TEST_F(BackupExportTest, BinaryExportOnAFullDiskLeavesNoFile) {
  fs::create_directories(scratch_ / "tmp");
  const fs::path korvel = paths::korvel_dir(root());
  // Each file fits under the limit (so the copy succeeds); together they do not.
  std::string noise;
  std::uint32_t state = 12345;
  for (int i = 0; i < 96 * 1024; ++i) {
    state = state * 1103515245u + 12345u;
    noise.push_back(static_cast<char>(state >> 24));
  }
  for (int i = 0; i < 4; ++i) {
    testing::write_file(korvel / ("noise" + std::to_string(i)),
                        noise.substr(static_cast<std::size_t>(i) * 24 * 1024, 24 * 1024));
  }
  const auto before = tree(scratch_.path());
  const auto result = testing::run_program(
      "/bin/sh",
      {"-c", "trap '' XFSZ; ulimit -f 128; exec \"$0\" export -o out.tgz",
       testing::korvel_binary().string()},
      root(),
      {{"HOME", home().string()}, {"NO_COLOR", "1"}, {"TMPDIR", (scratch_ / "tmp").string()}});
  EXPECT_EQ(result.exit_code, 1) << result.err;
  EXPECT_EQ(result.err,
            "Error: Failed to write the archive out.tgz\n\nCaused by:\n"
            "    File too large (os error 27)\n");
  EXPECT_TRUE(result.out.ends_with("\n📦 Exporting .korvel/ → out.tgz\n\n")) << result.out;
  EXPECT_EQ(tree(scratch_.path()), before);
}

}  // namespace
}  // namespace korvel
