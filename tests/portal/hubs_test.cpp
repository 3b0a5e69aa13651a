/*
 * Tests the portal's hub handlers by calling them directly with raw request text and checking the
 * status, content type and exact body of each reply. The body parsers are checked alone: syntax
 * errors give 400 and shape or type errors give 422, both as plain text. The other tests run
 * through the HubsTest fixture, which builds a PortalState over a scratch home folder and a fixed
 * clock. Its helpers open the same sessions store to read rows, change the schema or hold locks
 * before or after a handler runs. Further cases cover token sealing under a key file, store
 * failures, write refusals and milestone redaction.
 */
#include "portal/hubs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/seal.hpp"
#include "base/sqlite.hpp"
#include "core/user/sessions.hpp"
#include "support/clock.hpp"
#include "support/log_capture.hpp"
#include "support/scratch.hpp"
#include "support/sealed_text.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using portal_api::Reply;
using testing::FixedClock;
using testing::ScratchDir;

// 2026-06-10T09:30:00.250Z
const SystemTime kMorning =
    SystemTime(std::chrono::sys_days(std::chrono::year(2026) / 6 / 10)) + 9h + 30min + 250ms;
// kMorning as the store writes timestamps: milliseconds kept, with a +00:00 offset rather than Z.
constexpr const char* kMorningText = "2026-06-10T09:30:00.250+00:00";

// A valid create-hub body; its token text is what the tests later search for in replies, database
// files and logs.
constexpr const char* kHubBody =
    R"({"domain":"acme.test","endpoint_url":"https://acme.test/api/v1","access_token":"tok-7f3a9c1e55d0"})";

// Each test gets a fresh scratch home, so the data folder, store and key file start absent.
class HubsTest : public ::testing::Test {
 protected:
  // The sessions database, its sidecar files and hub.key are all looked for here.
  fs::path data_folder() const { return home_ / ".korvel"; }

  // Opens the store through the same call the handlers use. Tests that change the schema hold the
  // handle in a block so it is closed before a handler runs.
  sqlite::Database store() { return sessions::open_store(folders_); }

  // EXPECT rather than ASSERT, so a bad envelope is reported but the data array is still returned
  // to the caller.
  std::vector<json::Value> listed() {
    const Reply reply = hubs::list_hubs(state_);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.content_type, "application/json");
    const json::Value body = json::parse(reply.body);
    EXPECT_EQ(body.at("ok"), true);
    return body.at("data").get<std::vector<json::Value>>();
  }

  // Returns the raw column, i.e. the sealed text, not the token the client sent.
  std::vector<std::string> stored_tokens() {
    sqlite::Database db = store();
    auto statement = db.prepare("SELECT access_token FROM corporate_hubs");
    std::vector<std::string> tokens;
    while (statement.step()) tokens.push_back(statement.column_text(0));
    return tokens;
  }

  // The table name is pasted into the SQL, so only the fixed names used below are passed.
  std::int64_t count(const std::string& table) {
    sqlite::Database db = store();
    auto statement = db.prepare("SELECT COUNT(*) FROM " + table);
    statement.step();
    return statement.column_int64(0);
  }

  // Member order matters: each initializer below uses members declared above it.
  ScratchDir scratch_;
  fs::path home_ = scratch_ / "home";
  // Only home is set; config and knowledge are left empty.
  platform::UserFolders folders_{.home = home_, .config = {}, .knowledge = {}};
  // The fixed clock makes every created_at and synced_at equal kMorningText.
  FixedClock clock_{kMorning};
  portal_api::PortalState state_ = portal_api::make_state(folders_, clock_);
};

// ---- body decoding ----

TEST(HubBodies, DecodeOrRejectLikeTheFramework) {
  // Status 0 marks a body that must decode; otherwise text is the whole expected reply body.
  const struct {
    const char* body;
    unsigned status;  // 0: accepted
    const char* text;
  } cases[] = {
      {R"({"domain":"a","endpoint_url":"b"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `access_token` "
       "at line 1 column 33"},
      {R"({"domain":"a","endpoint_url":"b","access_token":7})", 422,
       "Failed to deserialize the JSON body into the target type: invalid type: integer `7`, "
       "expected a string at line 1 column 49"},
      {R"("acme")", 422,
       "Failed to deserialize the JSON body into the target type: invalid type: string \"acme\", "
       "expected struct CreateHubRequest at line 1 column 6"},
      {R"(["a","b"])", 422,
       "Failed to deserialize the JSON body into the target type: invalid length 2, expected "
       "struct CreateHubRequest with 3 elements at line 1 column 8"},
      {R"({"domain":"a","domain":"b","endpoint_url":"c","access_token":"d"})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `domain` at "
       "line 1 column 22"},
      {R"({"domain":"a","endpoint_url":)", 400,
       "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 29"},
      {R"({"domain":"a"} x)", 400,
       "Failed to parse the request body as JSON: trailing characters at line 1 column 16"},
      {"", 400,
       "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
      {R"(["a","b","c"])", 0, nullptr},
      {R"({"access_token":"c","endpoint_url":"b","domain":"a","extra":[1]})", 0, nullptr},
  };
  // Positions count characters up to the failure: the first body is 33 characters long, so the
  // missing field is reported at column 33, and the empty body at column 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto parsed = hubs::parse_create_hub_body(c.body);
    // An accepted body, in array form or as an object with any key order and extra keys, maps to
    // domain "a", endpoint_url "b", access_token "c".
    if (c.status == 0) {
      ASSERT_TRUE(std::holds_alternative<hubs::CreateHubRequest>(parsed));
      const auto& request = std::get<hubs::CreateHubRequest>(parsed);
      EXPECT_EQ(request.domain, "a");
      EXPECT_EQ(request.endpoint_url, "b");
      EXPECT_EQ(request.access_token, "c");
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Reply>(parsed));
    const Reply& reply = std::get<Reply>(parsed);
    EXPECT_EQ(reply.status, c.status);
    // Rejections are plain text, not the JSON envelope used for successes.
    EXPECT_EQ(reply.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(reply.body, c.text);
  }
}

// local_episode_id may be missing or null; the array form still needs all five positions, with
// null in the second.
TEST(HubBodies, MilestoneEpisodeIdIsOptionalAndOtherKeysRequired) {
  for (const char* body :
       {R"({"hub_id":"h","title":"t","content":"c","author":"a","unknown":true})",
        R"({"hub_id":"h","local_episode_id":null,"title":"t","content":"c","author":"a"})",
        R"(["h",null,"t","c","a"])"}) {
    SCOPED_TRACE(body);
    auto parsed = hubs::parse_sync_milestone_body(body);
    ASSERT_TRUE(std::holds_alternative<hubs::SyncMilestoneRequest>(parsed));
    const auto& request = std::get<hubs::SyncMilestoneRequest>(parsed);
    EXPECT_EQ(request.hub_id, "h");
    EXPECT_EQ(request.local_episode_id, std::nullopt);
    EXPECT_EQ(request.title, "t");
    EXPECT_EQ(request.content, "c");
    EXPECT_EQ(request.author, "a");
  }
  auto with_episode = hubs::parse_sync_milestone_body(
      R"({"hub_id":"h","local_episode_id":"ep-1","title":"t","content":"c","author":"a"})");
  ASSERT_TRUE(std::holds_alternative<hubs::SyncMilestoneRequest>(with_episode));
  EXPECT_EQ(std::get<hubs::SyncMilestoneRequest>(with_episode).local_episode_id, "ep-1");

  const struct {
    const char* body;
    const char* message;
  } rejected[] = {
      {R"({"title":"t","content":"c","author":"a"})", "missing field `hub_id`"},
      {R"(["h",null,"t","c"])",
       "invalid length 4, expected struct SyncMilestoneRequest with 5 elements"},
      {R"({"hub_id":"h","local_episode_id":5,"title":"t","content":"c","author":"a"})",
       "invalid type: integer `5`, expected a string"},
      {"null", "invalid type: null, expected struct SyncMilestoneRequest"},
  };
  for (const auto& c : rejected) {
    SCOPED_TRACE(c.body);
    auto parsed = hubs::parse_sync_milestone_body(c.body);
    ASSERT_TRUE(std::holds_alternative<Reply>(parsed));
    EXPECT_EQ(std::get<Reply>(parsed).status, 422u);
    // Only the cause is matched; the prefix and position follow the same scheme as the create-hub
    // cases.
    EXPECT_NE(std::get<Reply>(parsed).body.find(c.message), std::string::npos)
        << std::get<Reply>(parsed).body;
  }
}

// ---- hubs ----

TEST_F(HubsTest, CreatedHubIsListedActiveWithItsTimeAndNoToken) {
  // The reply must carry neither the token nor an access_token key.
  const Reply created = hubs::create_hub(state_, kHubBody);
  ASSERT_EQ(created.status, 200u) << created.body;
  EXPECT_EQ(created.content_type, "application/json");
  EXPECT_EQ(created.body.find("tok-7f3a9c1e55d0"), std::string::npos);
  EXPECT_EQ(created.body.find("access_token"), std::string::npos);
  const json::Value answer = json::parse(created.body);
  const std::string id = answer.at("data").at("id").get<std::string>();
  ASSERT_TRUE(id.starts_with("hub-"));
  // The id is "hub-" plus a 36-character suffix, 40 characters in all.
  ASSERT_EQ(id.size(), 4u + 36u);
  // The exact text fixes the key order: id, domain, endpoint_url, active, created_at.
  EXPECT_EQ(created.body, R"({"ok":true,"data":{"id":")" + id +
                              R"(","domain":"acme.test","endpoint_url":"https://acme.test/api/v1",)"
                              R"("active":true,"created_at":")" +
                              kMorningText + R"("}})");

  // The expected list is the created reply with its 18-character {"ok":true,"data": prefix and
  // final brace removed, wrapped in an array.
  const Reply list = hubs::list_hubs(state_);
  EXPECT_EQ(list.body.find("tok-7f3a9c1e55d0"), std::string::npos);
  EXPECT_EQ(list.body.find("access_token"), std::string::npos);
  // Listed exactly as it was answered, in the record's key order.
  EXPECT_EQ(list.body,
            R"({"ok":true,"data":[)" +
                created.body.substr(
                    std::string(R"({"ok":true,"data":)").size(),
                    created.body.size() - std::string(R"({"ok":true,"data":)").size() - 1) +
                "]}");
}

TEST_F(HubsTest, TwoHubsOfOneDomainGetTheirOwnIds) {
  // The same body twice is accepted: a domain need not be unique.
  ASSERT_EQ(hubs::create_hub(state_, kHubBody).status, 200u);
  ASSERT_EQ(hubs::create_hub(state_, kHubBody).status, 200u);
  const std::vector<json::Value> hubs = listed();
  ASSERT_EQ(hubs.size(), 2u);
  EXPECT_NE(hubs[0].at("id"), hubs[1].at("id"));
  EXPECT_EQ(hubs[0].at("domain"), hubs[1].at("domain"));
}

// Rows are written straight into the table with a placeholder token that is never opened, to see
// how each stored active value is listed.
TEST_F(HubsTest, ActiveIsAnyStoredValueButZero) {
  {
    sqlite::Database db = store();
    // The six values are bound without column names, so this relies on the table's column order.
    for (const auto& [id, active] : {std::pair{"hub-off", 0}, {"hub-on", 1}, {"hub-two", 2}}) {
      db.prepare("INSERT INTO corporate_hubs VALUES (?, 'd', 'u', 'v1:x', ?, 't')")
          .bind_all(id, active)
          .run();
    }
  }
  std::map<std::string, bool> active;
  // Keyed by id, since the list order is not asserted.
  for (const json::Value& hub : listed()) active[hub.at("id")] = hub.at("active").get<bool>();
  EXPECT_EQ(active,
            (std::map<std::string, bool>{{"hub-off", false}, {"hub-on", true}, {"hub-two", true}}));
}

TEST_F(HubsTest, FailedQueryListsNoHubs) {
  {
    sqlite::Database db = store();
    // A view of the wrong shape makes the list query fail; the handler still answers 200 with an
    // empty array.
    db.exec("DROP TABLE corporate_hubs; CREATE VIEW corporate_hubs AS SELECT 1 AS id;");
  }
  EXPECT_EQ(hubs::list_hubs(state_).body, R"({"ok":true,"data":[]})");
}

TEST_F(HubsTest, TokenIsStoredSealedUnderThePrivateHubKey) {
  const std::string token = "tok-7f3a9c1e55d0";
  ASSERT_EQ(hubs::create_hub(state_, kHubBody).status, 200u);

  // The database and any WAL, journal or shared-memory sidecar must not hold the plain token;
  // sidecars that do not exist are skipped.
  for (const char* suffix : {"", "-wal", "-journal", "-shm"}) {
    const fs::path file = data_folder() / (std::string("sessions.db") + suffix);
    if (!fs::exists(file)) continue;
    EXPECT_EQ(testing::read_file(file).find(token), std::string::npos) << file;
  }

  const std::vector<std::string> first = stored_tokens();
  ASSERT_EQ(first.size(), 1u);
  const std::string stored = first[0];
  EXPECT_TRUE(stored.starts_with("v1:")) << stored;

  // lstat does not follow links, so the mode and size are those of hub.key itself. The mask 07777
  // keeps the setuid, setgid and sticky bits too.
  const fs::path key_path = data_folder() / "hub.key";
  struct stat info {};
  ASSERT_EQ(::lstat(key_path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_size, 32);
  // Opening the stored text with the key file recovers the original token.
  EXPECT_EQ(testing::open_sealed_text(seal::read_key_file(key_path), stored), token);

  // A second hub reuses the same key, under a fresh nonce.
  ASSERT_EQ(hubs::create_hub(state_, kHubBody).status, 200u);
  const std::vector<std::string> both = stored_tokens();
  ASSERT_EQ(both.size(), 2u);
  // The same token sealed twice gives different stored text.
  EXPECT_NE(both[0], both[1]);
  for (const std::string& text : both) {
    EXPECT_EQ(testing::open_sealed_text(seal::read_key_file(key_path), text), token);
  }
}

TEST_F(HubsTest, UnusableHubKeyFailsTheRegistrationWithoutARow) {
  fs::create_directories(data_folder());
  // A 32-byte file that a symlinked hub.key points at; it must still be unchanged at the end.
  testing::write_file(scratch_ / "elsewhere.key", std::string(32, 'k'));
  const struct {
    const char* name;
    void (*make)(const fs::path& key, const fs::path& scratch);
  } cases[] = {
      {"wrong size",
       [](const fs::path& key, const fs::path&) { testing::write_file(key, "short"); }},
      {"symlink", [](const fs::path& key,
                     const fs::path& s) { fs::create_symlink(s / "elsewhere.key", key); }},
      {"folder", [](const fs::path& key, const fs::path&) { fs::create_directory(key); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path key = data_folder() / "hub.key";
    // Clears the previous case's key, whether a file, link or folder; removing a link leaves its
    // target.
    fs::remove_all(key);
    c.make(key, scratch_.path());
    // Capture starts after the setup, so only the handler's own lines are seen.
    testing::LogCapture log;
    const Reply reply = hubs::create_hub(state_, kHubBody);
    EXPECT_EQ(reply.status, 500u);
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(reply.content_type, "");
    EXPECT_EQ(count("corporate_hubs"), 0);
    // The 500 is logged with its route and cause; the token never reaches the log.
    const std::vector<std::string> lines = log.lines();
    // One failure gives exactly one log line, naming the route and cause and ending with the
    // status.
    ASSERT_EQ(lines.size(), 1u) << log.all();
    EXPECT_NE(lines[0].find("POST /api/v1/dev/hubs failed: "), std::string::npos) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("; answered 500")) << lines[0];
    EXPECT_EQ(log.all().find("tok-7f3a9c1e55d0"), std::string::npos);
  }
  EXPECT_EQ(testing::read_file(scratch_ / "elsewhere.key"), std::string(32, 'k'));
}

TEST_F(HubsTest, StoreThatCannotBeOpenedListsTheSampleHubAndRefusesWrites) {
  // A plain file where the data folder belongs keeps the store from opening.
  fs::create_directories(home_);
  testing::write_file(home_ / ".korvel", "not a folder");

  const std::vector<json::Value> hubs = listed();
  ASSERT_EQ(hubs.size(), 1u);
  const std::string id = hubs[0].at("id");
  const std::string domain = hubs[0].at("domain");
  EXPECT_TRUE(id.starts_with("hub-"));
  EXPECT_EQ(hubs[0].at("endpoint_url"), "https://" + domain + "/api/v1");
  EXPECT_EQ(hubs[0].at("active"), true);
  // The sample hub's time is fixed text, not the fixed clock's time.
  EXPECT_EQ(hubs[0].at("created_at"), "2026-06-09T08:00:00Z");

  testing::LogCapture log;
  // Both writes fail with an empty 500; the logs name each route but neither the token nor the
  // milestone content.
  for (const Reply& reply :
       {hubs::create_hub(state_, kHubBody),
        hubs::sync_milestone(
            state_, R"({"hub_id":"h","title":"t","content":"c-secret-body","author":"a"})")}) {
    EXPECT_EQ(reply.status, 500u);
    EXPECT_EQ(reply.body, "");
  }
  EXPECT_TRUE(log.logs_now("POST /api/v1/dev/hubs failed: ")) << log.all();
  EXPECT_TRUE(log.logs_now("POST /api/v1/dev/hubs/sync failed: ")) << log.all();
  EXPECT_EQ(log.all().find("tok-7f3a9c1e55d0"), std::string::npos);
  EXPECT_EQ(log.all().find("c-secret-body"), std::string::npos);
  // The blocking file is left as it was.
  EXPECT_EQ(testing::read_file(home_ / ".korvel"), "not a folder");
}

TEST_F(HubsTest, RefusedInsertsAnswerTheDatabaseMessage) {
  {
    sqlite::Database db = store();
    // Triggers abort every insert with their own messages, which the handlers pass back as JSON
    // errors.
    db.exec(
        "CREATE TRIGGER no_hubs BEFORE INSERT ON corporate_hubs BEGIN SELECT RAISE(ABORT, 'hub "
        "writes are frozen'); END;"
        "CREATE TRIGGER no_memories BEFORE INSERT ON synced_memories BEGIN SELECT RAISE(ABORT, "
        "'vault writes are frozen'); END;");
  }
  const Reply hub = hubs::create_hub(state_, kHubBody);
  EXPECT_EQ(hub.status, 400u);
  EXPECT_EQ(hub.content_type, "application/json");
  // The error envelope lists error before ok, unlike the success envelope.
  EXPECT_EQ(hub.body, R"({"error":"hub writes are frozen","ok":false})");

  const Reply memory =
      hubs::sync_milestone(state_, R"({"hub_id":"h","title":"t","content":"c","author":"a"})");
  EXPECT_EQ(memory.status, 400u);
  EXPECT_EQ(memory.body, R"({"error":"vault writes are frozen","ok":false})");
  EXPECT_EQ(count("corporate_hubs"), 0);
  EXPECT_EQ(count("synced_memories"), 0);
}

TEST_F(HubsTest, LockedStoreAnswersTheLockError) {
  sqlite::Database holder = store();
  // Another writer holds the write lock for longer than the busy wait.
  holder.exec("BEGIN IMMEDIATE");
  const Reply hub = hubs::create_hub(state_, kHubBody);
  EXPECT_EQ(hub.status, 400u);
  EXPECT_EQ(hub.body, R"({"error":"database is locked","ok":false})");
  holder.exec("ROLLBACK");
  // Nothing was written once the lock is released.
  EXPECT_EQ(count("corporate_hubs"), 0);
}

TEST_F(HubsTest, BadBodiesChangeNothing) {
  const Reply hub = hubs::create_hub(state_, R"({"domain":"a"})");
  EXPECT_EQ(hub.status, 422u);
  const Reply memory = hubs::sync_milestone(state_, R"({"hub_id":)");
  EXPECT_EQ(memory.status, 400u);
  // Bad bodies are rejected before the store is touched, so the data folder is never created.
  EXPECT_FALSE(fs::exists(data_folder()));
}

// ---- milestones ----

TEST_F(HubsTest, MilestoneIsStoredRedactedAndCountedAfterRedaction) {
  const Reply reply = hubs::sync_milestone(
      state_,
      R"({"hub_id":"hub-nobody","title":"Auth work","content":"password = \"hunter2hunter2\"","author":"dev@acme.test"})");
  // The stored content is password = "[SECRET_REDACTED]": 8 + 3 + 1 + 17 + 1 = 30 characters, the
  // reported sanitized_length.
  ASSERT_EQ(reply.status, 200u) << reply.body;
  const json::Value answer = json::parse(reply.body);
  const std::string id = answer.at("data").at("synced_memory_id");
  EXPECT_TRUE(id.starts_with("sync-"));
  EXPECT_EQ(reply.body, R"({"ok":true,"data":{"synced_memory_id":")" + id +
                            R"(","status":"CONTRIBUTED_AND_INDEXED","sanitized_length":30}})");

  sqlite::Database db = store();
  auto row = db.prepare(
      "SELECT id, local_episode_id, title, content, synced_at, author FROM synced_memories");
  ASSERT_TRUE(row.step());
  EXPECT_EQ(row.column_text(0), id);
  // An omitted local_episode_id is stored as NULL.
  EXPECT_TRUE(row.is_null(1));
  EXPECT_EQ(row.column_text(2), "Auth work");
  EXPECT_EQ(row.column_text(3), R"(password = "[SECRET_REDACTED]")");
  EXPECT_EQ(row.column_text(4), kMorningText);
  EXPECT_EQ(row.column_text(5), "dev@acme.test");
  EXPECT_FALSE(row.step());
  EXPECT_EQ(count("corporate_hubs"), 0);  // the hub id is neither checked nor stored
}

// The vault's search reads titles too: a secret in the title or author is never stored.
TEST_F(HubsTest, MilestoneTitleAndAuthorAreRedactedToo) {
  const Reply reply = hubs::sync_milestone(
      state_,
      R"({"hub_id":"h","title":"password = \"hunter2title\"","content":"plain","author":"password = \"hunter2author\""})");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  // 5 is the length of "plain": only the content is counted, not the redacted title or author.
  EXPECT_NE(reply.body.find(R"("sanitized_length":5})"), std::string::npos) << reply.body;

  sqlite::Database db = store();
  // The search uses a LIKE-style pattern; no stored field still holds the secret.
  EXPECT_TRUE(sessions::find_synced_memories(db, "%hunter2%", 10).empty());
  const auto found = sessions::find_synced_memories(db, "%", 10);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].title, R"(password = "[SECRET_REDACTED]")");
  EXPECT_EQ(found[0].author.find("hunter2"), std::string::npos) << found[0].author;
  EXPECT_NE(found[0].author.find("REDACTED"), std::string::npos) << found[0].author;
  EXPECT_EQ(found[0].content, "plain");
}

// The same body sent twice makes two rows with distinct ids, each keeping its episode id.
TEST_F(HubsTest, MilestoneKeepsItsEpisodeIdAndEachGetsItsOwnId) {
  const std::string body =
      R"({"hub_id":"h","local_episode_id":"ep-9","title":"t","content":"plain","author":"a"})";
  const Reply first = hubs::sync_milestone(state_, body);
  const Reply second = hubs::sync_milestone(state_, body);
  ASSERT_EQ(first.status, 200u);
  ASSERT_EQ(second.status, 200u);
  EXPECT_NE(json::parse(first.body).at("data").at("synced_memory_id"),
            json::parse(second.body).at("data").at("synced_memory_id"));
  EXPECT_EQ(json::parse(first.body).at("data").at("sanitized_length"), 5);
  sqlite::Database db = store();
  auto rows = db.prepare("SELECT local_episode_id FROM synced_memories");
  int seen = 0;
  while (rows.step()) {
    EXPECT_EQ(rows.column_text(0), "ep-9");
    ++seen;
  }
  EXPECT_EQ(seen, 2);
}

}  // namespace
}  // namespace korvel
