#include "core/paths/paths.hpp"
#include "core/project/cleanup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/sqlite.hpp"
#include "base/time.hpp"
#include "core/project/intent.hpp"
#include "support/clock.hpp"
#include "support/scratch.hpp"

namespace korvel {
namespace {

using testing::ScratchDir;
namespace fs = std::filesystem;

std::string error_message(const fs::path& path) {
  try {
    cleanup::vacuum_database(path);
  } catch (const ContextError& error) {
    return error.message();
  }
  return "(no error)";
}

TEST(Cleanup, MissingFileSucceedsAndCreatesNothing) {
  ScratchDir scratch;
  cleanup::vacuum_database(scratch / "absent.sqlite");
  cleanup::vacuum_database(scratch / "no/such/folder/index.sqlite");
  EXPECT_TRUE(fs::is_empty(scratch.path()));
}

TEST(Cleanup, CompactsAndAnalyzes) {
  ScratchDir scratch;
  const fs::path path = scratch / "index.sqlite";
  {
    sqlite::Database db = sqlite::Database::open(path, {.create_if_missing = true});
    db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT); CREATE INDEX t_body ON t(body);");
    db.exec("BEGIN");
    for (int i = 0; i < 300; ++i) {
      db.prepare("INSERT INTO t (body) VALUES (?1)")
          .bind(1, std::to_string(i) + std::string(2000, 'x'))
          .run();
    }
    db.exec("COMMIT");
    db.exec("DELETE FROM t WHERE id > 10");
  }
  const auto before = fs::file_size(path);
  cleanup::vacuum_database(path);
  EXPECT_LT(fs::file_size(path), before / 10);

  sqlite::Database db = sqlite::Database::open(path);
  EXPECT_TRUE(db.table_exists("sqlite_stat1"));
  sqlite::Statement count = db.prepare("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(count.step());
  EXPECT_EQ(count.column_int64(0), 10);
}

TEST(Cleanup, FailuresAreReported) {
  ScratchDir scratch;
  const fs::path junk = scratch / "junk.sqlite";
  testing::write_file(junk, std::string(4096, 'j'));
  EXPECT_EQ(error_message(junk), "file is not a database");
  EXPECT_EQ(testing::read_file(junk), std::string(4096, 'j'));

  fs::create_directories(scratch / "folder.sqlite");
  EXPECT_EQ(error_message(scratch / "folder.sqlite"), "unable to open database file");

  // Another connection keeps the file busy for longer than the 1.5 s timeout.
  const fs::path busy = scratch / "busy.sqlite";
  sqlite::Database holder = sqlite::Database::open(busy, {.create_if_missing = true});
  holder.exec("CREATE TABLE t (x); BEGIN IMMEDIATE; INSERT INTO t VALUES (1);");
  EXPECT_EQ(error_message(busy), "database is locked");
  holder.exec("COMMIT");
}

const SystemTime kNow = rfc3339::parse("2026-03-10T12:00:00Z");

intent::FocusEntry entry(const std::string& file, const std::string& last_modified) {
  return {.file_path = file, .score = 10, .last_modified = last_modified};
}

TEST(FocusRetention, KeepsRecentAndUnreadableEntriesInOrder) {
  const SystemTime cutoff = kNow - cleanup::kFocusRetention;
  const std::vector<intent::FocusEntry> entries = {
      entry("old.py", "2026-03-03T11:59:59.999+00:00"),
      entry("edge.py", "2026-03-03T12:00:00+00:00"),  // exactly 7 days old
      entry("garbled.py", "yesterday"),
      entry("older.py", "2026-01-01T00:00:00+00:00"),
      entry("offset.py", "2026-03-03T13:30:00+01:00"),  // 12:30 UTC
      entry("future.py", "2026-04-01T00:00:00+00:00"),
  };
  EXPECT_EQ(cleanup::next_recent_focus_entry(entries, 0, cutoff), 1u);
  EXPECT_EQ(cleanup::next_recent_focus_entry(entries, 3, cutoff), 4u);
  EXPECT_EQ(cleanup::next_recent_focus_entry(entries, 6, cutoff), std::nullopt);
  const auto kept = cleanup::recent_focus_entries(entries, cutoff);
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept[0].file_path, "edge.py");
  EXPECT_EQ(kept[1].file_path, "garbled.py");
  EXPECT_EQ(kept[2].file_path, "offset.py");
  EXPECT_EQ(kept[3].file_path, "future.py");
}

class IntentLogRotation : public ::testing::Test {
 protected:
  IntentLogRotation() { fs::create_directories(paths::korvel_dir(root())); }
  fs::path root() const { return scratch_ / "project"; }
  fs::path log() const { return intent::intent_log_path(root()); }
  fs::path old_log() const { return cleanup::old_intent_log_path(root()); }
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(paths::korvel_dir(root()))) {
      found.push_back(e.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    return found;
  }
  ScratchDir scratch_;
  testing::FixedClock clock_{kNow};
};

TEST_F(IntentLogRotation, SizeLimitIsTenMebibytes) {
  EXPECT_EQ(cleanup::oversized_intent_log(root()), std::nullopt);  // missing
  testing::write_file(log(), std::string(10'485'760, ' '));
  EXPECT_EQ(cleanup::oversized_intent_log(root()), std::nullopt);
  testing::write_file(log(), std::string(10'485'761, ' '));
  EXPECT_EQ(cleanup::oversized_intent_log(root()), 10'485'761u);
}

TEST_F(IntentLogRotation, KeepsAnExactCopyAndRewritesTheRecentEntries) {
  const intent::IntentLog log_before{
      .updated_at = "2026-03-01T00:00:00+00:00",
      .entries = {entry("old.py", "2026-03-01T00:00:00+00:00"),
                  entry("edge.py", "2026-03-03T12:00:00+00:00"), entry("garbled.py", "x")}};
  const std::string bytes = intent::serialize_log(log_before) + "\n\n  ";
  testing::write_file(log(), bytes);
  testing::write_file(old_log(), "an older copy");

  ASSERT_TRUE(cleanup::rotate_intent_log(root(), clock_));
  EXPECT_EQ(testing::read_file(old_log()), bytes);
  const auto rotated = intent::load_log(root());
  ASSERT_TRUE(rotated);
  EXPECT_EQ(rotated->updated_at, "2026-03-10T12:00:00+00:00");
  EXPECT_EQ(rotated->entries,
            (std::vector<intent::FocusEntry>{log_before.entries[1], log_before.entries[2]}));
  EXPECT_EQ(names(), (std::vector<std::string>{"intent_log.json", "intent_log.old.json"}));
}

TEST_F(IntentLogRotation, AnUnreadableLogIsCopiedAndLeftAsItIs) {
  testing::write_file(log(), "{ truncated");
  EXPECT_FALSE(cleanup::rotate_intent_log(root(), clock_));
  EXPECT_EQ(testing::read_file(log()), "{ truncated");
  EXPECT_EQ(testing::read_file(old_log()), "{ truncated");
}

TEST_F(IntentLogRotation, AFailedCopyLeavesTheLogAsItWas) {
  const std::string bytes = intent::serialize_log(
      {.updated_at = "t", .entries = {entry("old.py", "2020-01-01T00:00:00+00:00")}});
  testing::write_file(log(), bytes);
  fs::create_directories(old_log() / "in-the-way");  // a folder where the copy goes
  try {
    cleanup::rotate_intent_log(root(), clock_);
    ADD_FAILURE() << "the rotation went on without its copy";
  } catch (const ContextError& error) {
    EXPECT_NE(error.message().find("Failed to copy "), std::string::npos) << error.message();
  }
  EXPECT_EQ(testing::read_file(log()), bytes);
  EXPECT_TRUE(fs::exists(old_log() / "in-the-way"));
  EXPECT_EQ(names(), (std::vector<std::string>{"intent_log.json", "intent_log.old.json"}));
}

// A valid log beyond the 16 MiB every whole-file read stops at is still rotated: its entries are
// streamed, the copy is exact and the rewrite is the file form of the kept entries.
TEST_F(IntentLogRotation, RotatesALogLargerThanAnyWholeRead) {
  std::string bytes = R"({"updated_at":"2026-03-01T00:00:00+00:00","entries":[)";
  std::vector<intent::FocusEntry> recent;
  const std::string folder = "src/" + std::string(400, 'p') + "/";
  for (int i = 0; bytes.size() <= files::kMaxDocumentBytes + (1u << 20); ++i) {
    const bool fresh = i % 97 == 0;
    const intent::FocusEntry e =
        entry(folder + std::to_string(i) + ".py",
              fresh ? "2026-03-09T00:00:00+00:00" : "2026-02-01T00:00:00Z");
    if (i > 0) bytes += ",";
    bytes += R"({"file_path":")" + e.file_path + R"(","score":10,"last_modified":")" +
             e.last_modified + R"("})";
    if (fresh) recent.push_back(e);
  }
  bytes += "]}";
  testing::write_file(log(), bytes);

  ASSERT_TRUE(cleanup::rotate_intent_log(root(), clock_));
  EXPECT_TRUE(testing::read_file(old_log()) == bytes);
  EXPECT_EQ(testing::read_file(log()),
            intent::serialize_log({.updated_at = "2026-03-10T12:00:00+00:00", .entries = recent}));
}

// The stream reads exactly what the whole-file reader reads: the same texts are focus lists, the
// same are not (and are left as they are), and the rewrite keeps what the loaded list would.
TEST_F(IntentLogRotation, StreamsWhatTheLoaderAccepts) {
  const std::string fresh = R"("2026-03-09T00:00:00+00:00")";
  const std::string e = R"({"file_path":"a.py","score":100,"last_modified":)" + fresh + "}";
  const std::string old =
      R"({"file_path":"o.py","score":10,"last_modified":"2020-01-01T00:00:00Z"})";
  const auto nested = [](int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
  };
  const std::vector<std::string> texts = {
      // focus lists
      R"({"updated_at":"t","entries":[)" + e + "," + old + "]}",
      " \r\n\t{ \"entries\" : [ " + e + " ] , \"updated_at\" : \"t\" }\n\n",
      R"({"updated_at":"t","entries":[]})",
      R"(["t",[["a\"b\\.py",10,)" + fresh + "]," + e + "]]",
      R"({"x":{"k":1,"k":[true,null,-0.5e3]},"updated_at":"t","entries":[)" + e + R"(],"y":"}"})",
      R"({"updated_at":"t","entries":[{"extra":[1],"last_modified":"yesterday","score":0,"file_path":"é"}]})",
      R"({"updated_at":"t","entries":[],"deep":)" + nested(127) + "}",
      R"({"updated_at":"t","entr\u0069es":[)" + e + "]}",
      // not focus lists
      "",
      "null",
      R"({"updated_at":"t"})",
      R"({"updated_at":"t","entries":[],"entries":[]})",
      R"({"updated_at":"t","updated_at":"u","entries":[]})",
      R"({"updated_at":1,"entries":[]})",
      R"({"updated_at":"t","entries":{}})",
      R"({"updated_at":"t","entries":[{"file_path":"a","score":10}]})",
      R"({"updated_at":"t","entries":[{"file_path":"a","score":-1,"last_modified":"x"}]})",
      R"({"updated_at":"t","entries":[{"file_path":"a","score":1.5,"last_modified":"x"}]})",
      R"({"updated_at":"t","entries":[{"file_path":"a","file_path":"b","score":1,"last_modified":"x"}]})",
      R"({"updated_at":"t","entries":[)" + e + ",]}",
      R"({"updated_at":"t","entries":[],})",
      R"({"updated_at":"t","entries":[]} x)",
      R"({"updated_at":"t","entries":[]}{})",
      "{\"updated_at\":\"t\xff\",\"entries\":[]}",
      "{\"updated_at\":\"t\",\"entries\":[],\"x\":\"\x01\"}",
      R"({"updated_at":"t","entries":[],"deep":)" + nested(128) + "}",
      R"({"updated_at":"t","entries":[],"x":tru})",
      R"({"updated_at":"t","entries":[],"x":{]})",
      R"(["t"])",
      R"(["t",[],1])",
      R"([])",
      R"({"updated_at":"t","entries":[)" + e,
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 200));
    testing::write_file(log(), text);
    const std::optional<intent::IntentLog> loaded = intent::load_log(root());
    EXPECT_EQ(cleanup::rotate_intent_log(root(), clock_), loaded.has_value());
    EXPECT_EQ(testing::read_file(old_log()), text);
    if (loaded) {
      EXPECT_EQ(testing::read_file(log()),
                intent::serialize_log({.updated_at = "2026-03-10T12:00:00+00:00",
                                       .entries = cleanup::recent_focus_entries(
                                           loaded->entries, kNow - cleanup::kFocusRetention)}));
    } else {
      EXPECT_EQ(testing::read_file(log()), text);
    }
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"intent_log.json", "intent_log.old.json"}));
}

// The copy is one of the project's own files: a link at its name, or one planted at the name of
// its temporary, is never written through.
TEST_F(IntentLogRotation, TheCopyNeverWritesThroughALink) {
  const std::string bytes = intent::serialize_log({.updated_at = "t", .entries = {}});
  testing::write_file(log(), bytes);
  const fs::path outside = scratch_ / "outside.txt";
  testing::write_file(outside, "keep");

  fs::create_symlink(outside, old_log());
  EXPECT_THROW(cleanup::rotate_intent_log(root(), clock_), ContextError);
  EXPECT_TRUE(fs::is_symlink(old_log()));
  EXPECT_EQ(testing::read_file(outside), "keep");
  fs::remove(old_log());

  // The next temporary of the copy is the one after this one.
  const std::string probe = files::unique_temp_path(old_log()).filename().string();
  const std::size_t dot = probe.rfind('.', probe.size() - 5);
  const std::string next =
      probe.substr(0, dot + 1) + std::to_string(std::stoul(probe.substr(dot + 1)) + 1) + ".tmp";
  fs::create_symlink(outside, paths::korvel_dir(root()) / next);
  try {
    cleanup::rotate_intent_log(root(), clock_);
    ADD_FAILURE() << "the copy went through the planted link";
  } catch (const ContextError& error) {
    EXPECT_NE(error.message().find("Failed to copy "), std::string::npos) << error.message();
  }
  EXPECT_EQ(testing::read_file(outside), "keep");
  EXPECT_EQ(testing::read_file(log()), bytes);
}

}  // namespace
}  // namespace korvel
