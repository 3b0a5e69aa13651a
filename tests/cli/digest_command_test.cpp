// The `digest` command, run in-process through its row, and once through the binary.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/sqlite.hpp"
#include "base/style.hpp"
#include "cli/banner.hpp"
#include "core/user/sessions.hpp"
#include "support/clock.hpp"
#include "support/run_arm.hpp"
#include "support/scratch.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScratchDir;

constexpr std::string_view kConsoleHead =
    "\n  🧠 AI-KORVEL™ MEMORY DIGEST  (last 7 days)\n"
    "────────────────────────────────────────────────────────────────────────\n"
    "  ℹ This is your Information Blockchain Ledger — an immutable, human-readable\n"
    "    record of everything your AI agents have done, learned, and remembered.\n"
    "────────────────────────────────────────────────────────────────────────\n\n";

class DigestCommandTest : public ::testing::Test {
 protected:
  DigestCommandTest() : colour_was_(style::enabled()) {
    style::set_enabled(false);
    banner_ = cli::banner_text();
    fs::create_directories(home());
    fs::create_directories(work());
  }
  ~DigestCommandTest() override { style::set_enabled(colour_was_); }

  fs::path home() const { return scratch_ / "home"; }
  fs::path work() const { return scratch_ / "work"; }
  fs::path ledger() const { return home() / ".korvel" / "audit.jsonl"; }
  platform::UserFolders folders() const { return {.home = home(), .config = {}, .knowledge = {}}; }

  testing::RunResult run(std::vector<std::string> args) const {
    args.insert(args.begin(), "digest");
    auto result = testing::run_arm(args, {.cwd = work(), .home = home(), .clock = &now_});
    EXPECT_EQ(result.out.rfind(banner_, 0), 0u) << result.out;
    result.out = result.out.substr(std::min(banner_.size(), result.out.size()));
    return result;
  }
  // Episodes and goals stamped at the given times.
  void episode(const std::string& summary, std::int64_t importance, const char* at) {
    auto db = sessions::open_store(folders());
    sessions::record_episode(db, summary, importance, testing::FixedClock(rfc3339::parse(at)));
  }
  void goal(const std::string& title, const char* at) {
    auto db = sessions::open_store(folders());
    sessions::add_goal(db, title, testing::FixedClock(rfc3339::parse(at)));
  }
  void write_ledger() {
    fs::create_directories(ledger().parent_path());
    auto db = sqlite::Database::open(ledger(), {.create_if_missing = true});
    db.exec(
        "CREATE TABLE audit_log (tool TEXT, args_json TEXT, timestamp TEXT, result_summary TEXT);"
        "INSERT INTO audit_log VALUES ('search', '{}', '2026-03-07T09:00:00+00:00', '3 hits');"
        "INSERT INTO audit_log VALUES ('read_file', '{}', '2026-03-06T09:00:00+00:00', '');"
        "INSERT INTO audit_log VALUES ('old', '{}', '2026-01-01T09:00:00+00:00', NULL);");
  }

  ScratchDir scratch_;
  testing::FixedClock now_{rfc3339::parse("2026-03-08T12:00:00Z")};
  std::string banner_;
  bool colour_was_;
};

TEST_F(DigestCommandTest, AnEmptyStoreShowsTheNoEntriesLineAndExportsTheEmptyDocument) {
  const auto console = run({});
  EXPECT_EQ(console.exit_code, 0) << console.err;
  EXPECT_EQ(console.out,
            std::string(kConsoleHead) +
                "  ○ No memory entries found for the last 7 days.\n\n"
                "  Run korvel sessions --episode <summary> to add memories, or korvel watch to "
                "start recording sessions.\n\n");
  EXPECT_TRUE(fs::exists(home() / ".korvel" / "sessions.db"));

  const auto exported = run({"--export", "digest.md"});
  EXPECT_EQ(exported.exit_code, 0) << exported.err;
  EXPECT_EQ(exported.out,
            "\n  ✓ Memory Digest exported to: digest.md\n\n"
            "  🔗 0 entries written to the Information Blockchain Ledger.\n");
  const std::string doc = read_file(work() / "digest.md");
  EXPECT_TRUE(doc.ends_with("## Memory Timeline\n\n_No memory entries found for this period._\n\n"))
      << doc;
  EXPECT_EQ(doc.find("###"), std::string::npos);
}

TEST_F(DigestCommandTest, TheConsoleMergesEpisodesGoalsAndTheLedgerNewestFirst) {
  episode("fixed the cache", 12, "2026-03-07T10:05:10Z");
  episode("too old", 9, "2026-02-01T10:00:00Z");
  goal("ship v2", "2026-03-07T10:05:50Z");
  goal("old goal", "2025-12-01T08:00:00Z");  // goals have no cut-off
  write_ledger();
  const std::string ledger_before = read_file(ledger());

  const auto result = run({});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out,
            std::string(kConsoleHead) +
                "  🧠 [MEMORY] 2026-03-07 10:05 UTC  fixed the cache\n"
                "           Importance: 12/10 ★★★★★★★★★★\n"
                "  🧠 [MEMORY] 2026-03-07 10:05 UTC  Goal: ship v2\n"
                "           Status: ACTIVE\n"
                "  🔗 [LEDGER] 2026-03-07 09:00 UTC  MCP Tool Invoked: search\n"
                "           3 hits\n"
                "  🔗 [LEDGER] 2026-03-06 09:00 UTC  MCP Tool Invoked: read_file\n"
                "  🧠 [MEMORY] 2025-12-01 08:00 UTC  Goal: old goal\n"
                "           Status: ACTIVE\n"
                "\n────────────────────────────────────────────────────────────────────────\n"
                "  ✓ Total entries: 5  |  Tip: korvel digest --export digest.md to export as "
                "Markdown\n");

  const auto ledger_only = run({"--ledger", "-d", "30"});
  EXPECT_NE(ledger_only.out.find("Total entries: 2 "), std::string::npos) << ledger_only.out;
  EXPECT_EQ(ledger_only.out.find("[MEMORY]"), std::string::npos) << ledger_only.out;
  EXPECT_EQ(read_file(ledger()), ledger_before);
}

TEST_F(DigestCommandTest, TheExportGroupsTheTimelineByCategory) {
  episode("cache | layer\nrewrite", 3, "2026-03-07T10:05:10Z");
  write_ledger();
  const auto result = run({"-e", "out/digest.md"});
  // A folder that is missing makes the write fail with its error and no file.
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err.rfind("Error: ", 0), 0u) << result.err;
  EXPECT_FALSE(fs::exists(work() / "out"));

  ASSERT_EQ(run({"-e", "digest.md"}).exit_code, 0);
  const std::string doc = read_file(work() / "digest.md");
  const std::string body = doc.substr(doc.find("## Memory Timeline\n\n"));
  EXPECT_EQ(body,
            "## Memory Timeline\n\n"
            "### 🧠 MEMORY\n\n"
            "| Timestamp | Event | Detail |\n"
            "|-----------|-------|--------|\n"
            "| `2026-03-07 10:05 UTC` | cache \\| layer rewrite | Importance: 3/10 ★★★ |\n"
            "\n"
            "### 🔗 LEDGER\n\n"
            "| Timestamp | Event | Detail |\n"
            "|-----------|-------|--------|\n"
            "| `2026-03-07 09:00 UTC` | MCP Tool Invoked: search | 3 hits |\n"
            "| `2026-03-06 09:00 UTC` | MCP Tool Invoked: read_file | — |\n"
            "\n"
            "---\n\n"
            "_This digest was generated automatically by AI-KORVEL™ v1.0. Total entries: 3. It "
            "was built from the stores on this machine and nothing in it was sent elsewhere._\n");
  EXPECT_NE(doc.find("> Generated: 2026-03-08 12:00 UTC  \n> Period: last 7 days\n"),
            std::string::npos);
}

// A FIFO the user names gets the document (it is read, never replaced by a file); a device that
// cannot take it fails with its error.
TEST_F(DigestCommandTest, TheExportIntoAFifoOrDeviceIsWrittenIntoNeverReplaced) {
  fs::create_directories(work());
  const fs::path fifo = work() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string got;
  std::thread reader([&] { got = read_file(fifo); });
  const auto piped = run({"-e", "pipe"});
  reader.join();
  EXPECT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_TRUE(got.ends_with("_No memory entries found for this period._\n\n")) << got;
  EXPECT_EQ(fs::symlink_status(fifo).type(), fs::file_type::fifo);
  if (::geteuid() == 0) {
    ASSERT_EQ(::mknod((work() / "full").c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);
    const auto full = run({"-e", "full"});
    EXPECT_EQ(full.exit_code, 1);
    EXPECT_EQ(full.err, "Error: No space left on device (os error 28)\n");
    EXPECT_EQ(fs::symlink_status(work() / "full").type(), fs::file_type::character);
  }
}

TEST_F(DigestCommandTest, AnUnreadableStoreWarnsAndAnUnreadableLedgerIsSilent) {
  fs::create_directories(home() / ".korvel" / "sessions.db");  // a folder, not a database
  testing::write_file(ledger(), "not a database");
  const auto result = run({});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err.find("  [warn] Could not read episodes: "), 0u) << result.err;
  EXPECT_NE(result.err.find("\n  [warn] Could not read goals: "), std::string::npos) << result.err;
  EXPECT_NE(result.out.find("No memory entries found"), std::string::npos) << result.out;
  EXPECT_EQ(read_file(ledger()), "not a database");
}

TEST_F(DigestCommandTest, TheBinaryPrintsTheDigest) {
  episode("through the binary", 5, "2026-03-07T10:05:10Z");
  const auto result = testing::run_korvel({"digest", "--days", "100000"}, work(),
                                          {{"HOME", home().string()}, {"NO_COLOR", "1"}});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.out.find("[MEMORY] 2026-03-07 10:05 UTC  through the binary\n"),
            std::string::npos)
      << result.out;
}

TEST_F(DigestCommandTest, FifosInPlaceOfTheStoreAndTheLedgerAreNeverWaitedOn) {
  fs::create_directories(ledger().parent_path());
  ASSERT_EQ(::mkfifo(ledger().c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((home() / ".korvel" / "sessions.db").c_str(), 0600), 0);
  // Through the binary: an open that waits on a FIFO holds the process.
  const auto result = testing::run_korvel({"digest", "--ledger"}, work(),
                                          {{"HOME", home().string()}, {"NO_COLOR", "1"}}, "",
                                          std::chrono::seconds(20));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err,
            "  [warn] Could not read episodes: unable to open database file\n"
            "  [warn] Could not read goals: unable to open database file\n");
  EXPECT_NE(result.out.find("No memory entries found"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace korvel
