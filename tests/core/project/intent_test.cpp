/*
 * Checks the intent module. The first part covers the focus log and last-error file paths inside
 * the project's hidden folder, the exact JSON text the two savers write, and which texts the
 * loaders accept. It also covers the entry ordering used for sorting and the banding of a file's
 * age into a score. The last part covers poll_focus and run_focus_tracker, which read file rows
 * from the local index, score each listed file by its modification time against an injected clock
 * and save the result. Each fixture gives its test a fresh scratch project whose hidden folder
 * already exists.
 */
#include "core/project/intent.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/console.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/style.hpp"
#include "core/index/local_index.hpp"
#include "support/clock.hpp"
#include "support/file_times.hpp"
#include "support/scratch.hpp"

namespace korvel {
namespace {

using testing::ScratchDir;
namespace fs = std::filesystem;

// Every test gets its own scratch root, so logs written by one test never reach another.
class IntentTest : public ::testing::Test {
 protected:
  // The folder is made up front because save_log throws when it is absent, as the bare-folder test
  // shows.
  void SetUp() override { fs::create_directories(scratch_ / ".korvel"); }
  fs::path root() const { return scratch_.path(); }
  // Writes raw text straight to the log's path without going through save_log, so the loader can
  // be fed malformed or hand-written text.
  void write_log(const std::string& text) {
    testing::write_file(intent::intent_log_path(root()), text);
  }
  ScratchDir scratch_;
};

// The paths depend only on the root string, so "/p" need not exist.
TEST(IntentPaths, AreInsideTheProjectFolder) {
  EXPECT_EQ(intent::intent_log_path("/p"), fs::path("/p/.korvel/intent_log.json"));
  EXPECT_EQ(intent::last_error_path("/p"), fs::path("/p/.korvel/last_error.json"));
}

TEST_F(IntentTest, SavesTheFileFormByteForByteAndLoadsItBack) {
  const intent::IntentLog log{"2026-03-01T10:00:00.250+00:00",
                              {{"src/main.py", 100, "2026-03-01T09:59:30+00:00"}}};
  intent::save_log(root(), log);
  // The comparison is byte-for-byte: two-space indent, keys in a fixed order, a fractional second
  // kept as given and no newline after the closing brace, so any change to the writer's layout
  // fails here.
  EXPECT_EQ(testing::read_file(intent::intent_log_path(root())),
            "{\n"
            "  \"updated_at\": \"2026-03-01T10:00:00.250+00:00\",\n"
            "  \"entries\": [\n"
            "    {\n"
            "      \"file_path\": \"src/main.py\",\n"
            "      \"score\": 100,\n"
            "      \"last_modified\": \"2026-03-01T09:59:30+00:00\"\n"
            "    }\n"
            "  ]\n"
            "}");
  // The round trip relies on IntentLog equality, so every field, the fraction in updated_at
  // included, must come back unchanged.
  EXPECT_EQ(intent::load_log(root()), log);
}

TEST_F(IntentTest, EmptyEntriesAreWrittenAsAnEmptyListAndSavingReplacesTheFile) {
  // The old content is far longer than the new one, so a save that wrote over the file without
  // shortening it would leave x's after the closing brace.
  write_log(std::string(4000, 'x'));
  // With no entries the list is written as [] on the key's own line rather than opened over
  // several lines.
  intent::save_log(root(), {"t", {}});
  EXPECT_EQ(testing::read_file(intent::intent_log_path(root())),
            "{\n  \"updated_at\": \"t\",\n  \"entries\": []\n}");
  // Nothing but the log itself is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(root() / ".korvel"), fs::directory_iterator()), 1);
}

TEST_F(IntentTest, TextsAreEscapedAndRoundTrip) {
  // file_path holds a quote, a backslash, a newline, a tab and a non-ASCII letter; last_modified
  // is the single control byte 0x01.
  const intent::IntentLog log{"t", {{"dir/\"quoted\"\\\n\tÜ.rs", 0, "\x01"}}};
  intent::save_log(root(), log);
  const std::string saved = testing::read_file(intent::intent_log_path(root()));
  EXPECT_NE(saved.find(R"("dir/\"quoted\"\\\n\tÜ.rs")"), std::string::npos);
  EXPECT_NE(saved.find(R"("\u0001")"), std::string::npos);
  EXPECT_EQ(intent::load_log(root()), log);
}

TEST_F(IntentTest, SaveNeedsTheProjectFolderAndLeavesNoFileOnError) {
  ScratchDir bare;
  // The root without a hidden folder makes the save throw, and the failing save must not create
  // that folder on its way.
  EXPECT_THROW(intent::save_log(bare.path(), {"t", {}}), ContextError);
  EXPECT_FALSE(fs::exists(bare / ".korvel"));

  // A text that is not UTF-8 cannot be written; the old file stays as it was.
  write_log("old");
  // 0xff alone is not valid UTF-8, so serializing fails, and the failure must leave the existing
  // file's text untouched.
  EXPECT_THROW(intent::save_log(root(), {"\xff", {}}), ContextError);
  EXPECT_EQ(testing::read_file(intent::intent_log_path(root())), "old");
}

// A missing file is not an error: load_log gives nullopt instead of throwing.
TEST_F(IntentTest, MissingFileLoadsAsNone) { EXPECT_EQ(intent::load_log(root()), std::nullopt); }

TEST_F(IntentTest, InvalidTextsLoadAsNone) {
  // Every case must give nullopt rather than throw. They cover an empty text, a wrong top-level
  // type, a missing field or a duplicate key, a second value or stray text after the object, wrong
  // field types, and a score that is negative, fractional, above the 32-bit unsigned maximum
  // (4294967296 is 2^32), quoted, missing or repeated. The last two cases are invalid UTF-8 and a
  // truncated document.
  const std::vector<std::string> cases = {
      "",
      "[]",
      "{}",
      "null",
      R"({"updated_at":"x"})",
      R"({"entries":[]})",
      R"({"updated_at":"x","entries":[],"updated_at":"y"})",
      R"({"updated_at":"x","entries":[]} {})",
      R"({"updated_at":"x","entries":[]}x)",
      R"({"updated_at":"x","entries":{}})",
      R"({"updated_at":5,"entries":[]})",
      R"({"updated_at":"x","entries":[{"file_path":"a","score":-1,"last_modified":"t"}]})",
      R"({"updated_at":"x","entries":[{"file_path":"a","score":2.5,"last_modified":"t"}]})",
      R"({"updated_at":"x","entries":[{"file_path":"a","score":4294967296,"last_modified":"t"}]})",
      R"({"updated_at":"x","entries":[{"file_path":"a","score":"1","last_modified":"t"}]})",
      R"({"updated_at":"x","entries":[{"file_path":"a","last_modified":"t"}]})",
      R"({"updated_at":"x","entries":[{"file_path":"a","score":1,"score":1,"last_modified":"t"}]})",
      "{\"updated_at\":\"\xff\",\"entries\":[]}",
      R"({"updated_at":"x","entries":[)",
  };
  for (const std::string& text : cases) {
    write_log(text);
    // Streaming the text names the failing case in the test output.
    EXPECT_EQ(intent::load_log(root()), std::nullopt) << text;
  }
}

TEST_F(IntentTest, ValidTextsLoad) {
  // The score is the largest 32-bit unsigned value, and last_modified is not a time at all, so the
  // loader neither parses nor checks that field.
  const intent::FocusEntry entry{"a", 4294967295u, "not a time"};
  // Accepted forms are surrounding whitespace, an array form whose members stand by position
  // (updated_at then entries, and file_path, score, last_modified within an entry), and unknown
  // keys at any depth, which are skipped.
  const std::vector<std::pair<std::string, intent::IntentLog>> cases = {
      {R"({"updated_at":"x","entries":[]})", {"x", {}}},
      {" \n\t{\"updated_at\":\"x\",\"entries\":[]}\n ", {"x", {}}},
      {R"(["x",[["a",4294967295,"not a time"]]])", {"x", {entry}}},
      {R"({"extra":{"deep":[1,{"x":null}]},"updated_at":"x","entries":)"
       R"([{"file_path":"a","note":true,"score":4294967295,"last_modified":"not a time"}]})",
       {"x", {entry}}},
      // Loaded as they stand: nothing is sorted or checked.
      {R"({"updated_at":"x","entries":[{"file_path":"b","score":1,"last_modified":"1"},)"
       R"({"file_path":"c","score":9,"last_modified":"2"}]})",
       {"x", {{"b", 1, "1"}, {"c", 9, "2"}}}},
  };
  for (const auto& [text, expected] : cases) {
    write_log(text);
    EXPECT_EQ(intent::load_log(root()), expected) << text;
  }
}

TEST(IntentOrder, SortsByScoreThenLaterTimeAndKeepsTies) {
  using intent::FocusEntry;
  std::vector<FocusEntry> entries = {
      {"ten", 10, "2026-01-01T00:00:00+00:00"},
      {"hundred", 100, "2026-01-01T00:00:00+00:00"},
      {"fifty-early", 50, "2026-01-01T00:00:00+00:00"},
      {"tie-first", 50, "2026-01-02T00:00:00+00:00"},
      {"tie-second", 50, "2026-01-02T00:00:00+00:00"},
      {"fifty-late", 50, "2026-01-03T00:00:00+00:00"},
  };
  // compare_focus_entries acts as a less-than that puts a higher score first, then a later
  // last_modified first. Entries equal on both compare false both ways, so stable_sort keeps them
  // in input order.
  std::stable_sort(entries.begin(), entries.end(), intent::compare_focus_entries);
  std::vector<std::string> order;
  for (const auto& entry : entries) order.push_back(entry.file_path);
  // Trace: "hundred" (100) leads. Among the 50s, "fifty-late" has the latest day, "tie-first" and
  // "tie-second" share the next day and keep their input order, then "fifty-early". "ten" comes
  // last.
  EXPECT_EQ(order, (std::vector<std::string>{"hundred", "fifty-late", "tie-first", "tie-second",
                                             "fifty-early", "ten"}));
  // Byte-wise: a non-ASCII byte is greater than any ASCII one.
  EXPECT_TRUE(intent::compare_focus_entries({"a", 1, "\xc3\xa9"}, {"b", 1, "z"}));
}

// The error log has the same layout with three keys in the order command, stderr, logged_at, and
// stderr's trailing newline is written as \n.
TEST_F(IntentTest, ErrorLogUsesTheSameFileFormAndRules) {
  const intent::ErrorLog log{"cargo build", "error[E0308]: mismatched types\n",
                             "2026-03-01T10:00:00+00:00"};
  intent::save_error_log(root(), log);
  const std::string saved = testing::read_file(intent::last_error_path(root()));
  EXPECT_EQ(saved,
            "{\n"
            "  \"command\": \"cargo build\",\n"
            "  \"stderr\": \"error[E0308]: mismatched types\\n\",\n"
            "  \"logged_at\": \"2026-03-01T10:00:00+00:00\"\n"
            "}");
  // serialize_error_log gives exactly the text that save_error_log puts on disk.
  EXPECT_EQ(saved, intent::serialize_error_log(log));
  EXPECT_EQ(intent::load_error_log(root()), log);

  // A text lacking logged_at loads as nullopt, the same rule as a missing field in the focus log.
  testing::write_file(intent::last_error_path(root()), R"({"command":"c","stderr":"s"})");
  EXPECT_EQ(intent::load_error_log(root()), std::nullopt);
  // A missing error file also loads as nullopt rather than throwing.
  fs::remove(intent::last_error_path(root()));
  EXPECT_EQ(intent::load_error_log(root()), std::nullopt);
}

// Saving passes the I/O error up bare, for both files.
TEST_F(IntentTest, SaveErrorsAreTheBareIoError) {
  ScratchDir bare;
  // Returns the error's message chain, or a "(saved)" marker when nothing throws, so an unexpected
  // success still compares unequal to the expected chain.
  const auto chain_of = [](const std::function<void()>& save) {
    try {
      save();
    } catch (const ContextError& error) {
      return error.chain();
    }
    return std::vector<std::string>{"(saved)"};
  };
  // The expected chain has exactly one element, the OS message, with no context line put in front
  // of it.
  const std::vector<std::string> missing{"No such file or directory (os error 2)"};
  EXPECT_EQ(chain_of([&] { intent::save_log(bare.path(), {"t", {}}); }), missing);
  EXPECT_EQ(chain_of([&] { intent::save_error_log(bare.path(), {"c", "e", "t"}); }), missing);
  // A directory in the log's place makes the write fail with the OS "Is a directory" message.
  fs::create_directories(intent::intent_log_path(root()) / "x");  // a folder in the file's place
  EXPECT_EQ(chain_of([&] {
              intent::save_log(root(), {"t", {}});
            }),
            std::vector<std::string>{"Is a directory (os error 21)"});
}

// Neither file is written through a link in its place: refused naming the link, and the file
// it names keeps its text and mode.
TEST_F(IntentTest, SavesRefuseALinkInTheFilesPlace) {
  ScratchDir outside;
  testing::write_file(outside / "v1", "user data");
  // The mode is set so the end of the test can show that neither save changed the target's
  // permissions through the link; the error log save otherwise sets 0600.
  fs::permissions(outside / "v1", fs::perms(0644));
  const std::pair<fs::path, std::function<void()>> saves[] = {
      {intent::intent_log_path(root()),
       [&] {
         intent::save_log(root(), {"t", {}});
       }},
      {intent::last_error_path(root()),
       [&] {
         intent::save_error_log(root(), {"c", "e", "t"});
       }},
  };
  for (const auto& [path, save] : saves) {
    // The link is made anew for each path, so each save meets a link only in its own file's place.
    fs::create_symlink(outside / "v1", path);
    try {
      save();
      // Reaching this line means the save returned normally, which the test treats as a failure.
      ADD_FAILURE() << path;
    } catch (const ContextError& error) {
      EXPECT_EQ(error.one_line(), "Refusing to follow a symbolic link: " + path.string());
    }
    // The refusal must leave the link itself in place, not swap a regular file in for it.
    EXPECT_TRUE(fs::is_symlink(path));
  }
  EXPECT_EQ(testing::read_file(outside / "v1"), "user data");
  EXPECT_EQ(fs::status(outside / "v1").permissions(), fs::perms(0644));
}

// Anything but a bounded regular file loads as none at once; a FIFO is never waited on.
TEST_F(IntentTest, OnlyBoundedRegularFilesAreRead) {
  const fs::path paths[] = {intent::intent_log_path(root()), intent::last_error_path(root())};
  // The three bad kinds are a FIFO, which a plain open for reading would block on with no writer,
  // a link to an endless device, and a sparse file one byte over the document limit.
  const std::function<void(const fs::path&)> makes[] = {
      [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
      [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
      [](const fs::path& p) {
        testing::write_file(p, "");
        fs::resize_file(p, files::kMaxDocumentBytes + 1);
      },
  };
  for (const auto& make : makes) {
    for (const fs::path& path : paths) {
      // The previous kind is removed first, because mkfifo and create_symlink fail when the path
      // already exists.
      fs::remove(path);
      make(path);
    }
    // Both loaders must return nullopt at once for every kind, without blocking or reading the
    // device.
    EXPECT_EQ(intent::load_log(root()), std::nullopt);
    EXPECT_EQ(intent::load_error_log(root()), std::nullopt);
  }
}

// A file that already exists with mode 0644 is narrowed to 0600 by the save, and a file the save
// creates is 0600 from the start.
TEST_F(IntentTest, TheErrorLogIsReadableByItsOwnerOnlyAlsoWhenItExistedBefore) {
  const fs::path path = intent::last_error_path(root());
  testing::write_file(path, "old");
  fs::permissions(path, fs::perms(0644));
  intent::save_error_log(root(), {"c", "e", "t"});
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0600));
  fs::remove(path);
  intent::save_error_log(root(), {"c", "e", "t"});
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0600));
  EXPECT_EQ(intent::load_error_log(root()), (intent::ErrorLog{"c", "e", "t"}));
}

TEST(FocusScore, AgeBands) {
  using namespace std::chrono_literals;
  // Bands as the cases show: an age below zero scores 10, from 0 up to 119s scores 100, from 120s
  // up to 599s scores 50, and 600s or more scores 10. So 119s gives 100, 120s gives 50 and -1ns
  // gives 10.
  const std::pair<std::chrono::nanoseconds, std::uint32_t> cases[] = {
      {-5s, 10}, {-1ns, 10}, {0s, 100}, {119s, 100}, {120s, 50}, {599s, 50}, {600s, 10}, {24h, 10}};
  for (const auto& [age, score] : cases) {
    // count() prints the age in nanoseconds next to a failing case.
    EXPECT_EQ(intent::focus_score(age), score) << age.count();
  }
}

// A project with an index whose file rows name files under the root, their modification times
// set relative to a fixed "now".
class FocusTrackerTest : public ::testing::Test {
 protected:
  // Turns styling off so console text carries no colour codes and compares as plain strings; the
  // destructor restores the saved setting.
  FocusTrackerTest() : colour_was_(style::enabled()) {
    style::set_enabled(false);
    fs::create_directories(root() / ".korvel");
  }
  ~FocusTrackerTest() override { style::set_enabled(colour_was_); }

  fs::path root() const { return scratch_.path(); }

  // Adds a row to the index (creating it on first use); `unit_type` "file" for file rows.
  void index_row(const std::string& file_path, const std::string& unit_type = "file") {
    auto db = local_index::bootstrap_local_index(root());
    db.prepare(
          "INSERT INTO memory_units (id, unit_type, file_path, content, created_at, updated_at) "
          "VALUES (?1, ?2, ?3, '', 't', 't')")
        .bind_all(std::to_string(next_id_++), unit_type, file_path)
        .run();
  }

  // Creates the file `name`, modified `age` before now.
  void touch(const std::string& name, TimeSpan age) {
    testing::write_file(root() / name, "x");
    // The time is set relative to kNow, not the real time, because poll_focus reads only the
    // injected clock.
    testing::set_modification_time(root() / name, kNow - age);
  }

  // Formats with the +00:00 offset, the form poll_focus writes into last_modified.
  static std::string stamp(SystemTime time) {
    return rfc3339::format(time, rfc3339::Offset::PlusZero);
  }

  static inline const SystemTime kNow = rfc3339::parse("2026-03-01T10:00:00Z");
  ScratchDir scratch_;
  // poll_focus takes this clock, so updated_at is expected to be kNow's text.
  testing::FixedClock clock_{kNow};
  // Captures standard output and error text separately so each can be checked.
  console::StringOutput out_;
  int next_id_ = 1;
  bool colour_was_;
};

TEST_F(FocusTrackerTest, ScoresFilesByAgeBestFirstAndLeavesOutDeletedOnes) {
  using namespace std::chrono_literals;
  touch("old.py", 1h);
  touch("src/mid.py", 5min);
  touch("new.py", 30s);
  for (const char* path : {"old.py", "src/mid.py", "gone.py", "new.py"}) index_row(path);
  // The symbol row names new.py again, yet new.py appears once in the expected list.
  index_row("new.py", "function");  // a symbol row names the file again
  index_row("", "file");            // a row without a path names no file

  // poll_focus reports to out_ rather than throwing, so success is judged by the saved log and the
  // captured text.
  intent::poll_focus(root(), out_, clock_);

  const auto log = intent::load_log(root());
  ASSERT_TRUE(log);
  EXPECT_EQ(log->updated_at, "2026-03-01T10:00:00+00:00");
  EXPECT_EQ(log->entries, (std::vector<intent::FocusEntry>{
                              {"new.py", 100, stamp(kNow - 30s)},
                              {"src/mid.py", 50, stamp(kNow - 5min)},
                              {"old.py", 10, stamp(kNow - 1h)},
                          }));
  // The count is of entries scoring 100, here only new.py.
  EXPECT_EQ(out_.out_text(), "  ◎ Focus update: 1 HIGH-priority file(s) in active edit zone\n");
  EXPECT_EQ(out_.err_text(), "");
}

// A file time ahead of the clock is no sign of work: the oldest band, and no HIGH-priority line.
TEST_F(FocusTrackerTest, AFileTimeAheadOfTheClockScoresAsTheOldestBand) {
  using namespace std::chrono_literals;
  // A negative age puts the modification time after kNow.
  touch("ahead.py", -1h);
  touch("far.py", -TimeSpan(std::chrono::years(400)));  // after 2262
  for (const char* path : {"ahead.py", "far.py"}) index_row(path);

  intent::poll_focus(root(), out_, clock_);

  const auto log = intent::load_log(root());
  ASSERT_TRUE(log);
  // Both score 10, so the later time goes first, and far.py's time is the later one.
  EXPECT_EQ(log->entries, (std::vector<intent::FocusEntry>{
                              {"far.py", 10, stamp(kNow + std::chrono::years(400))},
                              {"ahead.py", 10, stamp(kNow + 1h)},
                          }));
  // With no file scoring 100, no focus-update line is printed at all.
  EXPECT_EQ(out_.out_text(), "");
}

// A file last changed in 1700 (before what 64-bit nanoseconds hold) scores as the oldest band
// with its own time. ext4 keeps only 1901-2446, so the file lies on a tmpfs, reached by a link.
TEST_F(FocusTrackerTest, AFileChangedCenturiesAgoScoresAsTheOldestBand) {
  using namespace std::chrono_literals;
  const SystemTime y1700 = rfc3339::parse("1700-01-01T00:00:00Z");
  std::error_code error;
  // The test is skipped rather than failed where the machine has no tmpfs at that place.
  if (!fs::is_directory("/dev/shm", error)) GTEST_SKIP() << "no tmpfs at /dev/shm";
  // Stays: the scratch folder's place comes from TMPDIR (std::filesystem::temp_directory_path).
  testing::ScopedEnv tmpdir("TMPDIR", "/dev/shm");
  ScratchDir shm;
  testing::write_file(shm / "ancient.py", "x");
  // Skipped as well when this file system cannot store a time of 1700.
  if (!testing::keeps_modification_time(shm / "ancient.py", y1700)) {
    GTEST_SKIP() << "/dev/shm does not keep a time of 1700";
  }
  // The file is reached through a link under the root, and its expected entry carries the 1700
  // time.
  fs::create_symlink(shm / "ancient.py", root() / "ancient.py");
  touch("new.py", 30s);
  for (const char* path : {"ancient.py", "new.py"}) index_row(path);

  intent::poll_focus(root(), out_, clock_);

  const auto log = intent::load_log(root());
  ASSERT_TRUE(log);
  EXPECT_EQ(log->entries, (std::vector<intent::FocusEntry>{
                              {"new.py", 100, stamp(kNow - 30s)},
                              {"ancient.py", 10, "1700-01-01T00:00:00+00:00"},
                          }));
  EXPECT_EQ(out_.out_text(), "  ◎ Focus update: 1 HIGH-priority file(s) in active edit zone\n");
}

TEST_F(FocusTrackerTest, KeepsThe500BestOf600AndCountsTheHighPriorityOnes) {
  // File i was modified i seconds ago: the first 120 are hot, and the newest 500 are kept.
  for (int i = 0; i < 600; ++i) {
    const std::string name = "f" + std::to_string(599 - i) + ".txt";
    touch(name, std::chrono::seconds(599 - i));
  }
  {
    // All 600 rows go in over one opened index, whose lifetime the enclosing block ends before the
    // poll.
    auto db = local_index::bootstrap_local_index(root());
    for (int i = 0; i < 600; ++i) {
      db.prepare(
            "INSERT INTO memory_units (id, unit_type, file_path, content, created_at, updated_at) "
            "VALUES (?1, 'file', ?2, '', 't', 't')")
          .bind_all(std::to_string(i), "f" + std::to_string(i) + ".txt")
          .run();
    }
  }
  intent::poll_focus(root(), out_, clock_);
  const auto log = intent::load_log(root());
  ASSERT_TRUE(log);
  ASSERT_EQ(log->entries.size(), 500u);
  for (std::size_t i = 0; i < log->entries.size(); ++i) {
    // Best first means newest first here, so the kept entries run f0 to f499 in order; f500 to
    // f599 are left out.
    EXPECT_EQ(log->entries[i].file_path, "f" + std::to_string(i) + ".txt");
  }
  // f119 is 119s old and scores 100, while f120 is 120s old and drops to 50, which gives the count
  // of 120 below.
  EXPECT_EQ(log->entries[119].score, 100u);
  EXPECT_EQ(log->entries[120].score, 50u);
  EXPECT_EQ(out_.out_text(), "  ◎ Focus update: 120 HIGH-priority file(s) in active edit zone\n");
}

TEST_F(FocusTrackerTest, WithoutAnIndexWritesAnEmptyListAndCreatesNothingElse) {
  // With no index file the poll still saves an empty list stamped with kNow.
  intent::poll_focus(root(), out_, clock_);
  EXPECT_EQ(testing::read_file(intent::intent_log_path(root())),
            "{\n  \"updated_at\": \"2026-03-01T10:00:00+00:00\",\n  \"entries\": []\n}");
  // One entry means the poll created no index and left no temporary file, only the log.
  EXPECT_EQ(std::distance(fs::directory_iterator(root() / ".korvel"), fs::directory_iterator()), 1);
  EXPECT_EQ(out_.out_text(), "");
  EXPECT_EQ(out_.err_text(), "");
}

TEST_F(FocusTrackerTest, ReportsOpenAndWriteErrorsAndKeepsTheOldList) {
  testing::write_file(intent::intent_log_path(root()), "previous");
  // 4096 bytes of x in the index's place make opening the index fail.
  testing::write_file(root() / ".korvel" / "index.sqlite", std::string(4096, 'x'));
  intent::poll_focus(root(), out_, clock_);
  EXPECT_EQ(out_.err_text(), "  ⚠ Poll error: Failed to apply local schema\n");
  // A failed index open leaves the previous log text in place.
  EXPECT_EQ(testing::read_file(intent::intent_log_path(root())), "previous");

  // Without the .korvel folder there is no index, and no folder to write into.
  console::StringOutput out;
  fs::remove_all(root() / ".korvel");
  // With the folder gone there is no index, so the empty list reaches the save, and the write
  // fails with the OS error.
  intent::poll_focus(root(), out, clock_);
  EXPECT_EQ(out.err_text(), "  ⚠ Intent log write error: No such file or directory (os error 2)\n");
  EXPECT_EQ(out.out_text(), "");
}

TEST_F(FocusTrackerTest, PollsAtOnceThenEvery15sAndRunsMissedTicksAtOnce) {
  using namespace std::chrono_literals;
  touch("hot.py", 1s);
  index_row("hot.py");
  testing::FakeMonotonicClock steady;
  const MonotonicTime start = steady.now();
  std::vector<std::chrono::seconds> deadlines;  // after the start
  std::vector<std::chrono::seconds> woke_at;    // after the start
  // Stands in for the real wait. After six recorded deadlines it returns false, which ends the
  // tracker; otherwise it moves the fake clock forward to the deadline when that lies ahead, so a
  // deadline already past returns at once.
  const intent::WaitUntil wait = [&](MonotonicTime deadline) {
    if (deadlines.size() == 6) return false;
    deadlines.push_back(std::chrono::duration_cast<std::chrono::seconds>(deadline - start));
    if (steady.now() < deadline) steady.set(deadline);
    // The second wake-up, due at 15s, comes 50s late at 65s.
    if (deadlines.size() == 2) steady.advance(50s);  // this wake-up came late
    woke_at.push_back(std::chrono::duration_cast<std::chrono::seconds>(steady.now() - start));
    return true;
  };
  intent::run_focus_tracker(root(), out_, clock_, steady, wait);

  using S = std::vector<std::chrono::seconds>;
  // Deadlines stay on a fixed 15s grid from the start and do not shift after the late wake-up. The
  // first deadline is the start itself, so the first poll runs at once.
  EXPECT_EQ(deadlines, (S{0s, 15s, 30s, 45s, 60s, 75s}));
  // The deadlines at 30s, 45s and 60s are already past at 65s, so those polls run back to back,
  // and the wait for 75s moves the clock again.
  EXPECT_EQ(woke_at, (S{0s, 65s, 65s, 65s, 65s, 75s}));
  std::string expected = "\n◎ Intent tracker started — polling every 15s\n  → Focus state → " +
                         intent::intent_log_path(root()).string() + "\n\n";
  // Each wait that returns true is followed by one poll, so six focus lines come after the banner,
  // which is printed once.
  for (int i = 0; i < 6; ++i) {
    expected += "  ◎ Focus update: 1 HIGH-priority file(s) in active edit zone\n";
  }
  EXPECT_EQ(out_.out_text(), expected);
}

}  // namespace
}  // namespace korvel
