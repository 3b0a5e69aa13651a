/*
 * Checks the manifest module. Loading reads the project's JSON manifest, fills keys the text
 * leaves out with defaults, and refuses malformed text with a context message plus the parser's
 * cause. A successful load writes the manifest back with a refreshed last_accessed. Saving writes
 * a temporary file that is renamed into place next to a lock file, and a link in place of the
 * manifest or the lock is refused. Forked processes check that concurrent updates lose nothing,
 * and a file-size limit shows that a load still works when nothing can be written.
 */
#include "core/project/manifest.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <optional>
#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/files.hpp"
#include "support/scratch.hpp"

namespace korvel {
namespace {

using testing::ScratchDir;
namespace fs = std::filesystem;

// Only the seven required keys are given. created_at carries a +02:00 offset, so after a load it
// reads back as 08:00Z. last_accessed is older than any real run, so its refresh on load is
// visible.
constexpr const char* kSevenKeys = R"({
  "id": "0b6b0b52-6a43-4d4f-9d44-2f1b0c1d2e3f",
  "name": "demo",
  "version": "1.0.0",
  "root_path": "/work/demo",
  "language": "rust",
  "created_at": "2026-01-01T10:00:00+02:00",
  "last_accessed": "2026-01-01T08:00:00Z"
})";

class ManifestTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(scratch_ / ".korvel"); }
  fs::path root() const { return scratch_.path(); }
  fs::path file() const { return manifest::manifest_path(root()); }
  // Joins the message and each cause with " | ", or gives "(loaded)" when the load succeeds.
  std::string load_error() {
    try {
      manifest::load(root());
    } catch (const ContextError& error) {
      std::string text = error.message();
      for (const auto& cause : error.causes()) text += " | " + cause;
      return text;
    }
    return "(loaded)";
  }
  ScratchDir scratch_;
};

TEST_F(ManifestTest, SevenKeysLoadWithDefaultsAndSaveAllEleven) {
  testing::write_file(file(), kSevenKeys);
  // Taken before the load, so a refreshed last_accessed must be at or after it.
  const SystemTime before = now_utc();
  const auto loaded = manifest::load(root());
  EXPECT_EQ(loaded.id.to_string(), "0b6b0b52-6a43-4d4f-9d44-2f1b0c1d2e3f");
  EXPECT_EQ(loaded.top_level_intent, manifest::default_top_level_intent());
  EXPECT_TRUE(loaded.evolution_ledger.empty());
  EXPECT_EQ(loaded.config, manifest::default_manifest_config());
  // 10:00 at +02:00 is 08:00 in UTC, so the zone is normalised while the instant stays the same.
  EXPECT_EQ(rfc3339::format(loaded.created_at, rfc3339::Offset::Z), "2026-01-01T08:00:00Z");
  EXPECT_GE(loaded.last_accessed, before);

  const std::string saved = testing::read_file(file());
  // The load has already rewritten the file, and that text equals serializing the manifest that
  // was loaded.
  EXPECT_EQ(saved, manifest::serialize(loaded));
  EXPECT_NE(saved.find("\"created_at\": \"2026-01-01T08:00:00Z\""), std::string::npos);
  EXPECT_NE(saved.find("  \"evolution_ledger\": [],\n  \"tags\": [],\n  \"config\": {\n"
                       "    \"watcher_debounce_ms\": 300,"),
            std::string::npos);
  EXPECT_NE(
      saved.find("    \"ignored_paths\": [\n      \"target/\",\n      \".git/\",\n"
                 "      \"node_modules/\",\n      \"*.tmp\",\n      \"*.lock\"\n    ]\n  }\n}"),
      std::string::npos);
  // The saved text ends at the closing brace with no newline.
  EXPECT_NE(saved.back(), '\n');
  // Parsing the saved text gives back an equal manifest.
  EXPECT_EQ(manifest::parse(saved), loaded);
}

TEST_F(ManifestTest, ReaderEdgeCases) {
  // The last two characters, "\n}", are dropped, so each tail below closes the object itself.
  const std::string base(kSevenKeys, std::string(kSevenKeys).size() - 2);  // without "\n}"
  // A config with neither ignored_paths nor cloud_sync_mode: ignored_paths turns out to be
  // required, while cloud_sync_mode is defaulted.
  const std::string config_without = R"("watcher_debounce_ms": 1, "loop_guard_window_sec": 2,
    "loop_guard_threshold": 3, "auto_backup": false, "backup_on_switch": false,
    "max_conversation_snapshots": 4)";
  struct Case {
    std::string tail;
    std::string error;  // empty: loads
  };
  const std::string path = file().string();
  // An empty error means the text must load. The failing cases are a config without ignored_paths,
  // a ledger entry without reason, text after the object and a repeated id. Trailing whitespace
  // alone is accepted.
  const Case cases[] = {
      {",\"config\": {" + config_without + ", \"ignored_paths\": []}}", ""},
      {",\"config\": {" + config_without + "}}",
       "Invalid JSON in manifest: " + path +
           " | missing field `ignored_paths` at line 10 column 36"},
      {",\"evolution_ledger\": [{\"timestamp\":\"t\",\"file_path\":\"f\",\"tweak\":\"x\"}]}",
       "Invalid JSON in manifest: " + path + " | missing field `reason` at line 8 column 108"},
      {"} x", "Invalid JSON in manifest: " + path + " | trailing characters at line 8 column 44"},
      {",\"id\": \"not-a-uuid\"}",
       "Invalid JSON in manifest: " + path + " | duplicate field `id` at line 8 column 46"},
      {"}\n\n  ", ""},
  };
  for (const Case& c : cases) {
    testing::write_file(file(), base + c.tail);
    EXPECT_EQ(load_error(), c.error.empty() ? "(loaded)" : c.error) << c.tail;
  }
  // cloud_sync_mode defaulted inside a present config.
  testing::write_file(file(),
                      base + ",\"config\": {" + config_without + ", \"ignored_paths\": [\"x\"]}}");
  const auto loaded = manifest::load(root());
  EXPECT_EQ(loaded.config.cloud_sync_mode, "auto");
  EXPECT_EQ(loaded.config.loop_guard_threshold, 3u);
  EXPECT_EQ(loaded.config.ignored_paths, std::vector<std::string>{"x"});
}

TEST_F(ManifestTest, UnknownKeysVanishOnLoad) {
  const std::string text(kSevenKeys);
  // An unknown key loads without error but is not written back when the load rewrites the file.
  testing::write_file(file(), text.substr(0, text.size() - 2) + ",\n  \"extra\": 1\n}");
  manifest::load(root());
  EXPECT_EQ(testing::read_file(file()).find("extra"), std::string::npos);
}

TEST_F(ManifestTest, ReadAndWriteFailures) {
  // 29 characters are the 28 of "Failed to read manifest at: " plus the path's first character, so
  // only the start of the message is compared here.
  EXPECT_EQ(load_error().substr(0, 29),
            "Failed to read manifest at: " + file().string().substr(0, 1));
  EXPECT_NE(load_error().find("No such file or directory (os error 2)"), std::string::npos);

  // These bytes are not valid UTF-8, so the read fails before any JSON parsing.
  testing::write_file(file(), "\xff\xfe");
  EXPECT_EQ(load_error(), "Failed to read manifest at: " + file().string() +
                              " | stream did not contain valid UTF-8");

  const ScratchDir bare;  // no .korvel folder: the save fails writing its temporary file
  try {
    manifest::save(manifest::new_manifest("x", bare.path(), "rust"), bare.path());
    FAIL();
  } catch (const ContextError& error) {
    // rfind at position 0 returning 0 is a prefix test, because the temporary name carries a
    // suffix after "korvel_manifest.json.".
    EXPECT_EQ(error.message().rfind("Failed to write temp manifest: " +
                                        (bare.path() / ".korvel/korvel_manifest.json.").string(),
                                    0),
              0u);
  }
}

// A date of any four-digit year loads and is written back as it was; one that does not exist
// fails the load, and the load writes nothing back.
TEST_F(ManifestTest, DatesOfEveryYearLoadAndADateThatDoesNotExistIsRefused) {
  const std::string created = "2026-01-01T10:00:00+02:00";
  for (const char* date :
       {"0001-01-01T00:00:00Z", "1700-01-01T00:00:00.500Z", "9999-12-31T23:59:59.999999999Z"}) {
    std::string text(kSevenKeys);
    // Each date takes the place of created_at and must come back unchanged, fraction and all.
    text.replace(text.find(created), created.size(), date);
    testing::write_file(file(), text);
    EXPECT_EQ(load_error(), "(loaded)") << date;
    EXPECT_NE(testing::read_file(file()).find(std::string("\"created_at\": \"") + date + "\""),
              std::string::npos)
        << date;
  }
  std::string text(kSevenKeys);
  // 1900 is not a leap year, so February 29 does not exist and the load is refused.
  text.replace(text.find(created), created.size(), "1900-02-29T00:00:00Z");
  testing::write_file(file(), text);
  EXPECT_EQ(load_error(), "Invalid JSON in manifest: " + file().string() +
                              " | input is out of range at line 7 column 38");
  // The failed load leaves the file exactly as it was written.
  EXPECT_EQ(testing::read_file(file()), text);
}

// Loads that fail create nothing in `.korvel`, the lock file included, and never block.
TEST_F(ManifestTest, FailedLoadsCreateNothingAndNeverBlock) {
  const fs::path dir = root() / ".korvel";
  // Sorted listing of the hidden folder, used to show that a failed load adds nothing, the lock
  // file included.
  const auto names = [&] {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::string missing = "Failed to read manifest at: " + file().string() + " | ";
  struct Case {
    std::function<void()> make;
    std::string error;
  };
  const Case cases[] = {
      {[] {}, missing + "No such file or directory (os error 2)"},
      {[&] { testing::write_file(file(), "{"); },
       "Invalid JSON in manifest: " + file().string() +
           " | EOF while parsing an object at line 1 column 1"},
      {[&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }, missing + "Not a regular file"},
      {[&] { fs::create_symlink("/dev/zero", file()); }, missing + "Not a regular file"},
      {[&] {
         // The comma expression writes an empty file and then passes its path, which is grown to
         // one byte over the document limit.
         fs::resize_file((testing::write_file(file(), ""), file()), files::kMaxDocumentBytes + 1);
       },
       missing + "File is larger than " + std::to_string(files::kMaxDocumentBytes) + " bytes"},
  };
  for (const Case& c : cases) {
    // The folder is rebuilt for each case, so no lock file from an earlier load remains.
    fs::remove_all(dir);
    fs::create_directory(dir);
    c.make();
    const auto before = names();
    EXPECT_EQ(load_error(), c.error);
    EXPECT_EQ(names(), before) << c.error;
  }
  fs::remove_all(dir);
  fs::create_directory(dir);
  testing::write_file(file(), kSevenKeys);
  manifest::load(root());
  // Only a successful load leaves the lock file behind, beside the rewritten manifest.
  EXPECT_EQ(names(), (std::vector<std::string>{"korvel_manifest.json", "korvel_manifest.lock"}));
}

TEST_F(ManifestTest, FailedRenameLeavesNoTemporaryBehind) {
  // A non-empty folder in the manifest's place makes the rename fail.
  fs::create_directories(file() / "occupied");  // a folder in the manifest's place
  try {
    manifest::save(manifest::new_manifest("x", root(), "rust"), root());
    FAIL();
  } catch (const ContextError& error) {
    EXPECT_EQ(error.message(), "Failed to rename manifest into place: " + file().string());
  }
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(root() / ".korvel"))
    left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  // The lock remains, but the temporary file is removed after the failed rename.
  EXPECT_EQ(left, (std::vector<std::string>{"korvel_manifest.json", "korvel_manifest.lock"}));
}

// A link in the manifest's place, or in its lock's, is refused naming it; what it names is neither
// replaced nor created.
TEST_F(ManifestTest, LinksInTheManifestsOrItsLocksPlaceAreRefused) {
  ScratchDir outside;
  testing::write_file(outside / "v1", "user data");
  // This first save creates the lock, and the manifest is then swapped for a link.
  manifest::save(manifest::new_manifest("x", root(), "rust"), root());
  fs::remove(file());
  fs::create_symlink(outside / "v1", file());
  const std::string refused = "Refusing to follow a symbolic link: ";
  const auto failure = [&](const std::function<void()>& step) {
    try {
      step();
    } catch (const ContextError& error) {
      return error.one_line();
    }
    return std::string("(done)");
  };
  EXPECT_EQ(failure([&] { manifest::save(manifest::new_manifest("x", root(), "rust"), root()); }),
            refused + file().string());
  // The refused save left the link's target unchanged.
  EXPECT_EQ(testing::read_file(outside / "v1"), "user data");

  fs::remove(file());
  manifest::save(manifest::new_manifest("x", root(), "rust"), root());
  fs::remove(manifest::lock_path(root()));
  // The lock's link points to a path that does not exist, and neither load nor save may create it.
  fs::create_symlink(outside / "made.lock", manifest::lock_path(root()));
  EXPECT_EQ(failure([&] { manifest::load(root()); }),
            refused + manifest::lock_path(root()).string());
  EXPECT_EQ(failure([&] { manifest::save(manifest::new_manifest("x", root(), "rust"), root()); }),
            refused + manifest::lock_path(root()).string());
  EXPECT_FALSE(fs::exists(outside / "made.lock"));
}

TEST_F(ManifestTest, NonUtf8RootCannotBeSerialized) {
  // 0xff alone is not UTF-8, so the root path cannot go into the JSON text.
  auto m = manifest::new_manifest("x", fs::path("/tmp/\xff"), "rust");
  try {
    manifest::serialize(m);
    FAIL();
  } catch (const ContextError& error) {
    EXPECT_EQ(error.message(), "Failed to serialize manifest");
  }
}

TEST_F(ManifestTest, NewManifestHasFreshIdentityAndDefaults) {
  const auto a = manifest::new_manifest("demo", root(), "python");
  const auto b = manifest::new_manifest("demo", root(), "python");
  EXPECT_NE(a.id, b.id);
  // Position 14 of a canonical UUID string is the version digit, and '4' marks a random UUID.
  EXPECT_EQ(a.id.to_string()[14], '4');
  EXPECT_EQ(a.version, "1.0.0");
  // A new manifest takes a single time for both created_at and last_accessed.
  EXPECT_EQ(a.created_at, a.last_accessed);
  EXPECT_TRUE(a.tags.empty());
}

// Several processes updating one manifest at once must not lose any update.
TEST_F(ManifestTest, ConcurrentWritersLoseNoUpdate) {
  manifest::save(manifest::new_manifest("demo", root(), "rust"), root());
  constexpr int kProcesses = 4;
  constexpr int kUpdates = 25;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    // Each child appends 25 distinct tags, so 4 × 25 = 100 tags must survive if no update is lost.
    if (pid == 0) {
      int status = 0;
      try {
        for (int i = 0; i < kUpdates; ++i) {
          manifest::update(root(), [&](manifest::KorvelManifest& m) {
            m.tags.push_back(std::to_string(p) + ":" + std::to_string(i));
          });
          manifest::load(root());  // plain loads write too, and must not undo updates
        }
      } catch (...) {
        // Any exception becomes exit status 1, which the parent reports as a failure.
        status = 1;
      }
      // _exit ends the child without running atexit handlers or static destructors, so the forked
      // copy of the test framework does not run its own teardown.
      _exit(status);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto final_manifest = manifest::load(root());
  EXPECT_EQ(final_manifest.tags.size(), static_cast<std::size_t>(kProcesses * kUpdates));
  // Only the manifest and its lock may remain, with no temporary file left by any writer.
  for (const auto& entry : fs::directory_iterator(root() / ".korvel")) {
    EXPECT_EQ(entry.path().extension(),
              entry.path().filename() == "korvel_manifest.lock" ? ".lock" : ".json")
        << "left behind: " << entry.path();
  }
}

}  // namespace
}  // namespace korvel

namespace korvel {
namespace {

// Writes of any bytes to regular files fail (EFBIG) while this lives, for root too; the signal
// such a write raises is ignored meanwhile.
class NoFileWrites {
 public:
  // Keeps the old limit and the SIGXFSZ handler so the destructor can put both back; ignoring the
  // signal turns an over-limit write into an error return instead of ending the process.
  NoFileWrites() {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit none = saved_;
    // Only the soft limit drops to zero, and the hard limit is kept, so the destructor can raise
    // the soft limit back.
    none.rlim_cur = 0;
    ::setrlimit(RLIMIT_FSIZE, &none);
  }
  ~NoFileWrites() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }
  NoFileWrites(const NoFileWrites&) = delete;
  NoFileWrites& operator=(const NoFileWrites&) = delete;

 private:
  rlimit saved_{};
  void (*previous_)(int) = nullptr;
};

// A project whose manifest cannot be written back still loads: the access time goes unrecorded,
// the manifest is given as it was read and its file is left as it was. Without the lock file the
// load reads the same way.
TEST(ManifestReadOnlyTest, LoadOfAProjectThatCannotBeWrittenGivesTheManifestAsRead) {
  ScratchDir scratch;
  fs::create_directories(scratch / ".korvel");
  const fs::path file = manifest::manifest_path(scratch.path());
  testing::write_file(file, kSevenKeys);
  // The case without the lock file runs first, removing the lock if one is there.
  for (const bool with_lock : {false, true}) {
    SCOPED_TRACE(with_lock);
    if (!with_lock) fs::remove(manifest::lock_path(scratch.path()));
    std::optional<manifest::KorvelManifest> loaded;
    std::string failure;
    {
      // The limit lasts only for this block, so the checks below read files normally.
      const NoFileWrites no_writes;
      try {
        loaded = manifest::load(scratch.path());
      } catch (const ContextError& error) {
        failure = error.one_line();
      }
    }
    ASSERT_TRUE(loaded) << failure;
    EXPECT_EQ(loaded->name, "demo");
    // last_accessed keeps the value read from the text, since the refreshed one could not be
    // saved.
    EXPECT_EQ(loaded->last_accessed, rfc3339::parse("2026-01-01T08:00:00Z"));
    EXPECT_EQ(testing::read_file(file), kSevenKeys);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(scratch / ".korvel"))
      left.push_back(entry.path().filename());
    // No .tmp file may be left from the failed write-back.
    EXPECT_EQ(std::count_if(left.begin(), left.end(),
                            [](const std::string& name) { return name.ends_with(".tmp"); }),
              0);
  }
  // Once writes work again the load records the time as before.
  EXPECT_NE(manifest::load(scratch.path()).last_accessed, rfc3339::parse("2026-01-01T08:00:00Z"));
  // With writes allowed again, the load rewrote the file with the new access time.
  EXPECT_NE(testing::read_file(file), kSevenKeys);
}

}  // namespace
}  // namespace korvel
