// The view handlers called in-process: health and SSO check, the developer views over a scratch
// registry, and the administration views over a scratch audit log.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/sqlite.hpp"
#include "core/index/local_index.hpp"
#include "core/registry/registry.hpp"
#include "core/user/audit.hpp"
#include "core/user/sessions.hpp"
#include "platform/home.hpp"
#include "portal/admin_views.hpp"
#include "portal/audit_view.hpp"
#include "portal/dev_views.hpp"
#include "portal/health_sso.hpp"
#include "portal/portal_api.hpp"
#include "support/clock.hpp"
#include "support/index_rows.hpp"
#include "support/proc_stats.hpp"
#include "support/scratch.hpp"

namespace korvel::portal_api {
namespace {

using admin_views::admin_audit;
using admin_views::admin_stats;
using audit_view::AuditWalk;
using audit_view::count_audit_lines;
using audit_view::next_audit_entry;
using dev_views::dev_stats;
using dev_views::export_project_context;
using dev_views::list_machines;
using dev_views::list_projects;
using dev_views::project_agents;
using dev_views::search_memory;
using health_sso::check_sso;
using health_sso::health;

namespace fs = std::filesystem;
using testing::ScratchDir;

// Fixture giving each test its own scratch home folder and a PortalState built from it with a
// fixed clock, so every path the views touch lies under the scratch directory.
class PortalViews : public ::testing::Test {
 protected:
  // The fixed instant, eight hours and 250 ms into a day, is what the export view's generated_at
  // must show later.
  PortalViews()
      : clock_(SystemTime(std::chrono::sys_days{std::chrono::year{2026} / 6 / 9}) +
               std::chrono::hours(8) + std::chrono::milliseconds(250)) {
    folders_.home = scratch_.path();
    state_ = make_state(folders_, clock_);
    // The data folder exists up front so tests can place the registry and audit log in it; several
    // tests check the views add nothing there.
    fs::create_directories(state_.data_folder);
  }

  // The `data` member of a 200 JSON envelope.
  static json::Value data_of(const Reply& reply) {
    // These expectations fail the test but still return, so a wrong status is reported alongside
    // whatever the body holds.
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.content_type, kJsonType);
    const json::Value body = json::parse(reply.body);
    EXPECT_EQ(body.at("ok"), true);
    return body.at("data");
  }

  // Opens or creates the registry at the global index path and applies the project schema, giving
  // a valid registry with no projects.
  sqlite::Database make_registry() {
    sqlite::Database db =
        sqlite::Database::open(state_.global_index_path, {.create_if_missing = true});
    registry::apply_project_schema(db);
    return db;
  }

  // Upserts one project whose name and paths derive from `id`; `when` sets both timestamps, and
  // `tags` is stored as raw text, so a test can store text that is not JSON.
  static void add_project(sqlite::Database& db, const std::string& id, const std::string& when,
                          const std::string& tags = R"(["x","y"])") {
    registry::upsert_project(db, {.id = id,
                                  .name = "name-" + id,
                                  .root_path = "/src/" + id,
                                  .korvel_path = "/src/" + id + "/.korvel",
                                  .language = "rust",
                                  .last_accessed = when,
                                  .created_at = when,
                                  .tags = tags});
  }

  // The path the admin views read the audit log from.
  fs::path audit_log() const { return state_.data_folder / "audit.log"; }

  // Members are built in declaration order, so scratch_ exists before folders_ and state_ are
  // filled from its path in the constructor body.
  ScratchDir scratch_;
  testing::FixedClock clock_;
  platform::UserFolders folders_;
  PortalState state_;
};

// One audit line in the writer's form, numbered by `n`.
std::string entry_line(int n) {
  // duration_ms carries n as well as the id, so tests can recover an entry's number from its
  // parsed duration.
  return R"({"id":"id-)" + std::to_string(n) +
         R"(","timestamp":"t","session_id":"s","tool":"tool","params":null,"response_bytes":1,)"
         R"("duration_ms":)" +
         std::to_string(n) + R"(,"project":"/p","previous_hash":"ph","hash":"h"})";
}

std::string numbered_log(int count) {
  std::string text;
  for (int n = 1; n <= count; ++n) text += entry_line(n) + "\n";
  return text;
}

// Ids in the order the view answered them, which for the audit view is newest first.
std::vector<std::string> audit_ids(const json::Value& data) {
  std::vector<std::string> ids;
  for (const auto& entry : data) ids.push_back(entry.at("id").get<std::string>());
  return ids;
}

// The body is compared byte for byte, so member order and the lack of spaces are part of what is
// checked.
TEST_F(PortalViews, HealthIsThePlainObject) {
  const Reply reply = health();
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.content_type, kJsonType);
  EXPECT_EQ(reply.body, R"({"ok":true,"service":"ai-korvel-portal","version":"1.0.0"})");
}

// The email is lower-cased, non-ASCII capitals included, and the part after the last @ is matched.
// `a@b@sso-four.example` therefore requires SSO, while the subdomain `dept.sso-two.example` does
// not.
TEST_F(PortalViews, SsoCheckLowerCasesAndMatchesListedDomains) {
  struct Case {
    std::string query;
    std::string body;
  };
  const Case cases[] = {
      {"email=Ann.Lee%40SSO-One.Example",
       R"({"ok":true,"data":{"email":"ann.lee@sso-one.example","requires_sso":true,)"
       R"("sso_provider_url":"https://identity.sso-one.example/sso/saml/login?client_id=ai-korvel-portal"}})"},
      {"email=ann%40dept.sso-two.example",
       R"({"ok":true,"data":{"email":"ann@dept.sso-two.example","requires_sso":false,"sso_provider_url":null}})"},
      {"email=a%40b%40sso-four.example",
       R"({"ok":true,"data":{"email":"a@b@sso-four.example","requires_sso":true,)"
       R"("sso_provider_url":"https://identity.sso-four.example/sso/saml/login?client_id=ai-korvel-portal"}})"},
      {"email=", R"({"ok":true,"data":{"email":"","requires_sso":false,"sso_provider_url":null}})"},
      {"email=%C3%89MILE%40SSO-THREE.EXAMPLE",
       R"({"ok":true,"data":{"email":"émile@sso-three.example","requires_sso":true,)"
       R"("sso_provider_url":"https://identity.sso-three.example/sso/saml/login?client_id=ai-korvel-portal"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const Reply reply = check_sso(c.query);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, c.body);
  }
  // A duplicate field answers with the decoder message in place of a JSON body.
  EXPECT_EQ(check_sso("email=a&email=b").body,
            "Failed to deserialize query string: duplicate field `email`");
}

// With no registry file both developer views answer built-in sample data, and neither creates the
// registry or anything else in the data folder.
TEST_F(PortalViews, NoRegistryAnswersSamplesAndCreatesNothing) {
  const json::Value stats = data_of(dev_stats(state_));
  EXPECT_EQ(
      stats.dump(),
      R"({"agents_used":["Antigravity","Claude Code","Grok Code","Cursor"],)"
      R"("not_counted":[],"total_machines":2,"total_memory_units":4821,"total_projects":7,"total_sessions":142})");
  const json::Value projects = data_of(list_projects(state_));
  ASSERT_EQ(projects.size(), 4u);
  EXPECT_EQ(projects[0].at("id"), "proj-001");
  EXPECT_EQ(projects[3].at("last_accessed"), "2026-06-06T16:45:00Z");
  EXPECT_FALSE(fs::exists(state_.global_index_path));
  // An empty data folder compares equal to the end iterator.
  EXPECT_EQ(fs::directory_iterator(state_.data_folder), fs::directory_iterator());
}

// A registry file that is not a database also falls back to the samples and is left unchanged byte
// for byte.
TEST_F(PortalViews, RegistryThatIsNotADatabaseAnswersSamples) {
  testing::write_file(state_.global_index_path, std::string(2000, 'j'));
  EXPECT_EQ(data_of(dev_stats(state_)).at("total_projects"), 7);
  EXPECT_EQ(data_of(list_projects(state_)).size(), 4u);
  EXPECT_EQ(testing::read_file(state_.global_index_path), std::string(2000, 'j'));
}

// The value of the sample-data header of `reply`; none when it has none.
std::optional<std::string> data_header(const Reply& reply) {
  std::optional<std::string> value;
  for (const auto& [name, text] : reply.headers) {
    // Checked before each header once a value is found, so it fails on any header after the
    // sample-data one, a second copy included.
    EXPECT_FALSE(value) << "the header twice";
    if (name == kDataHeader) value = text;
  }
  return value;
}

// The sample header marks only answers built from sample rows; a valid registry with no projects
// answers real, empty data without it.
TEST_F(PortalViews, OnlyAnswersOfSampleRowsAreMarkedSample) {
  const auto both_marked = [&](std::optional<std::string> expected) {
    EXPECT_EQ(data_header(dev_stats(state_)), expected);
    EXPECT_EQ(data_header(list_projects(state_)), expected);
  };
  both_marked("sample");  // no registry
  testing::write_file(state_.global_index_path, std::string(2000, 'j'));
  both_marked("sample");  // not a database
  fs::remove(state_.global_index_path);
  {
    sqlite::Database db = make_registry();
    both_marked(std::nullopt);  // empty
    add_project(db, "p", "2026-06-01T00:00:00+00:00");
  }
  both_marked(std::nullopt);
  EXPECT_EQ(data_of(dev_stats(state_)).at("total_projects"), 1);
}

// Opening a FIFO for reading blocks until a writer opens it. Each view therefore runs on its own
// thread with a ten-second bound and must take the FIFO for no database, answering the samples.
TEST_F(PortalViews, AFifoInPlaceOfTheRegistryIsNoDatabaseAndNeverWaitedOn) {
  ASSERT_EQ(::mkfifo(state_.global_index_path.c_str(), 0600), 0);
  auto stats = std::async(std::launch::async, [&] { return dev_stats(state_); });
  auto projects = std::async(std::launch::async, [&] { return list_projects(state_); });
  ASSERT_EQ(stats.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "blocked on the FIFO";
  ASSERT_EQ(projects.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "blocked on the FIFO";
  const Reply stats_reply = stats.get();
  EXPECT_EQ(data_of(stats_reply).at("total_projects"), 7);
  EXPECT_EQ(data_header(stats_reply), "sample");
  EXPECT_EQ(data_of(projects.get()).size(), 4u);
}

TEST_F(PortalViews, ARegistryLockedByAWriterIsNotTakenForTheSamples) {
  {
    sqlite::Database db = make_registry();
    add_project(db, "p", "2026-06-01T00:00:00+00:00");
  }
  sqlite::Database writer = sqlite::Database::open(state_.global_index_path);
  // Holds the registry under a write lock until the ROLLBACK below, so the views find it busy
  // rather than missing.
  writer.exec("BEGIN EXCLUSIVE");
  // Both wait out the busy time-out at once.
  auto stats = std::async(std::launch::async, [&] { return dev_stats(state_); });
  auto projects = std::async(std::launch::async, [&] { return list_projects(state_); });
  // Both replies are collected before ROLLBACK, so the lock is held through both reads.
  const Reply stats_reply = stats.get();
  const Reply projects_reply = projects.get();
  writer.exec("ROLLBACK");
  // A busy registry answers zero projects and an empty list without the sample header, not the
  // samples.
  EXPECT_EQ(data_of(stats_reply).at("total_projects"), 0);
  EXPECT_EQ(data_header(stats_reply), std::nullopt);
  EXPECT_EQ(projects_reply.body, R"({"ok":true,"data":[]})");
  EXPECT_EQ(data_header(projects_reply), std::nullopt);
}

// A database without the projects table counts zero projects and lists in not_counted the fields
// it could not derive; total_machines and agents_used still carry values.
TEST_F(PortalViews, RegistryWithoutProjectsTableCountsNothing) {
  {
    sqlite::Database db =
        sqlite::Database::open(state_.global_index_path, {.create_if_missing = true});
    db.exec("CREATE TABLE unrelated (x TEXT)");
  }
  EXPECT_EQ(
      data_of(dev_stats(state_)).dump(),
      R"({"agents_used":["Antigravity","Claude Code","Cursor"],)"
      R"("not_counted":["total_projects","total_machines","agents_used","total_memory_units"],)"
      R"("total_machines":1,"total_memory_units":0,"total_projects":0,"total_sessions":0})");
  EXPECT_EQ(list_projects(state_).body, R"({"ok":true,"data":[]})");
}

// The totals are counted from the projects' indexes and the sessions store; what is not counted
// says so.
TEST_F(PortalViews, StatisticsCountMemoryUnitsAndSessions) {
  // Creates a project root with an empty .korvel folder under the scratch directory.
  const auto project_at = [&](const std::string& id) {
    const fs::path root = scratch_ / ("projects/" + id);
    fs::create_directories(root / ".korvel");
    return root;
  };
  {
    sqlite::Database db = make_registry();
    const auto add = [&](const std::string& id, const fs::path& root) {
      registry::upsert_project(db, {.id = id,
                                    .name = id,
                                    .root_path = root.string(),
                                    .korvel_path = (root / ".korvel").string(),
                                    .language = "c++",
                                    .last_accessed = "2026-06-01T00:00:00+00:00",
                                    .created_at = "2026-06-01T00:00:00+00:00",
                                    .tags = "[]"});
    };
    const fs::path indexed = project_at("indexed");
    {
      // Only this project has a real local index, with rows for three files, which the statistics
      // count as three memory units.
      sqlite::Database index = local_index::bootstrap_local_index(indexed);
      for (const std::string name : {"a.cpp", "b.cpp", "c.cpp"}) {
        std::ofstream(indexed / name) << "int " << name[0] << ";\n";
        testing::index_rows(index, indexed / name, "hash-" + name, {});
      }
    }
    // Of the other projects, one has a corrupt index file, one has no index and one has no root;
    // none adds memory units, yet all four count as projects.
    const fs::path broken = project_at("broken");
    std::ofstream(broken / ".korvel/index.sqlite") << "not a database";
    add("indexed", indexed);
    add("broken", broken);
    add("unindexed", project_at("unindexed"));
    add("gone", scratch_ / "projects/gone");
  }
  const fs::path index_file = scratch_ / "projects/indexed/.korvel/index.sqlite";
  // The index size is kept to show afterwards that counting did not write to it.
  const auto index_bytes = fs::file_size(index_file);

  // No sessions store: none counted, and none created.
  json::Value stats = data_of(dev_stats(state_));
  EXPECT_EQ(stats.at("total_projects"), 4);
  EXPECT_EQ(stats.at("total_memory_units"), 3);
  EXPECT_EQ(stats.at("total_sessions"), 0);
  // A missing sessions store counts zero sessions without being listed as not counted; only the
  // fields never measured appear here.
  EXPECT_EQ(stats.at("not_counted"), json::parse(R"(["total_machines","agents_used"])"));
  EXPECT_FALSE(fs::exists(sessions::sessions_db_path(folders_)));
  EXPECT_EQ(fs::file_size(index_file), index_bytes);
  EXPECT_FALSE(fs::exists(scratch_ / "projects/unindexed/.korvel/index.sqlite"));

  {
    // Two active sessions under different tab ids count as two.
    sqlite::Database store = sessions::open_store(folders_);
    sessions::upsert_active_session(store, "tab-1", "topic", "llm", clock_);
    sessions::upsert_active_session(store, "tab-2", "topic", "llm", clock_);
  }
  stats = data_of(dev_stats(state_));
  EXPECT_EQ(stats.at("total_sessions"), 2);

  // A store that cannot be read is not counted, and says so.
  fs::remove(sessions::sessions_db_path(folders_));
  fs::create_directory(sessions::sessions_db_path(folders_));
  stats = data_of(dev_stats(state_));
  EXPECT_EQ(stats.at("total_sessions"), 0);
  EXPECT_EQ(stats.at("not_counted"),
            json::parse(R"(["total_sessions","total_machines","agents_used"])"));
}

TEST_F(PortalViews, ProjectListIsTheFiftyNewest) {
  {
    sqlite::Database db = make_registry();
    // Projects a minute apart, p59 newest, whose tags are deliberately not JSON.
    for (int n = 0; n < 60; ++n) {
      char when[40];
      std::snprintf(when, sizeof when, "2026-01-01T00:%02d:00+00:00", n);
      add_project(db, "p" + std::to_string(n), when, n == 59 ? "not json" : R"(["x","y"])");
    }
  }
  // The statistics count all 60 projects, while the list answers the 50 newest, newest first: p59
  // down to p10, with p59's bad tags answered as an empty array.
  EXPECT_EQ(data_of(dev_stats(state_)).at("total_projects"), 60);
  const Reply reply = list_projects(state_);
  const json::Value projects = data_of(reply);
  ASSERT_EQ(projects.size(), 50u);
  EXPECT_EQ(projects[0].at("id"), "p59");
  EXPECT_EQ(projects[0].at("tags"), json::Value::array());
  EXPECT_EQ(projects[49].at("id"), "p10");
  // Declaration order on the wire.
  EXPECT_NE(reply.body.find(
                R"({"id":"p58","name":"name-p58","language":"rust","root_path":"/src/p58",)"
                R"("last_accessed":"2026-01-01T00:58:00+00:00","tags":["x","y"],"session_count":0,)"
                R"("agents_used":["Antigravity"]})"),
            std::string::npos);
}

// Sample views answer fixed data, taking from the request only the project id, the search text and
// the clock's time.
TEST_F(PortalViews, SampleViewsMixInOnlyTheRequest) {
  const Reply context = export_project_context(state_, "anything");
  const json::Value data = data_of(context);
  EXPECT_EQ(data.at("project_id"), "anything");
  // The fixed clock rendered with milliseconds and a +00:00 offset.
  EXPECT_EQ(data.at("generated_at"), "2026-06-09T08:00:00.250+00:00");
  EXPECT_EQ(data.at("project_name"), "Project Export");
  EXPECT_TRUE(context.body.starts_with(
      R"({"ok":true,"data":{"project_id":"anything","project_name":"Project Export","generated_at":)"));

  // The answer does not depend on the project id passed.
  EXPECT_EQ(project_agents("a").body, project_agents("b").body);
  EXPECT_EQ(data_of(project_agents("a")).size(), 2u);
  EXPECT_EQ(data_of(list_machines())[1].dump(),
            R"({"hostname":"secondary-workstation","last_sync":"2026-06-08T18:30:00Z",)"
            R"("machine_id":"machine-002","platform":"Ubuntu 24.04","projects_count":2})");

  // The decoded text is quoted into the content with only JSON's own escaping, and this query
  // answers one result.
  const Reply search = search_memory("q=it%27s+%22quoted%22&limit=3");
  EXPECT_EQ(search.body,
            R"({"ok":true,"data":[{"content":"Result for 'it's \"quoted\"': Chose SQLite FTS5 )"
            R"(for zero-dependency indexing.","project":"ai-korvel","timestamp":"2026-06-09",)"
            R"("type":"decision"}]})");
  // An empty query still answers, with empty quotes in the content.
  EXPECT_TRUE(data_of(search_memory(""))
                  .at(0)
                  .at("content")
                  .get<std::string>()
                  .starts_with("Result for '': "));
  // A bad limit is a 400, as in the decoder tests.
  EXPECT_EQ(search_memory("limit=x").status, 400u);
}

// With no log the total is zero and the list empty, and the views create no log file.
TEST_F(PortalViews, AuditViewsWithoutLog) {
  EXPECT_EQ(admin_stats(state_).body,
            R"({"ok":true,"data":{"audit_events_total":0,"deployments_online":1}})");
  EXPECT_EQ(admin_audit(state_, "").body, R"({"ok":true,"data":[]})");
  EXPECT_FALSE(fs::exists(audit_log()));
}

// The default limit is 50, newest first, so 120 lines give id-120 down to id-71. A limit above the
// count gives all lines, and zero gives none.
TEST_F(PortalViews, AuditViewTakesTheNewestLines) {
  testing::write_file(audit_log(), numbered_log(120));
  EXPECT_EQ(data_of(admin_stats(state_)).at("audit_events_total"), 120);
  const json::Value fifty = data_of(admin_audit(state_, ""));
  ASSERT_EQ(fifty.size(), 50u);
  EXPECT_EQ(fifty[0].at("id"), "id-120");
  EXPECT_EQ(fifty[49].at("id"), "id-71");
  EXPECT_EQ(data_of(admin_audit(state_, "limit=200")).size(), 120u);
  EXPECT_EQ(admin_audit(state_, "limit=0").body, R"({"ok":true,"data":[]})");
  EXPECT_EQ(admin_audit(state_, "limit=x").status, 400u);
}

// The limit is capped at 1000, even at the largest 32-bit value: 1200 lines give id-1200 down to
// id-201.
TEST_F(PortalViews, AuditViewAnswersAtMostAThousandEntries) {
  testing::write_file(audit_log(), numbered_log(1200));
  for (const std::string query : {"limit=4294967295", "limit=1001", "limit=1000"}) {
    SCOPED_TRACE(query);
    const json::Value data = data_of(admin_audit(state_, query));
    ASSERT_EQ(data.size(), 1000u);
    EXPECT_EQ(data[0].at("id"), "id-1200");
    EXPECT_EQ(data[999].at("id"), "id-201");
  }
  EXPECT_EQ(data_of(admin_audit(state_, "limit=999")).size(), 999u);
}

// The total counts every line, bad or empty, and the limit counts lines taken from the end. A bad
// line therefore uses one unit of the limit without giving an entry.
TEST_F(PortalViews, AuditLineShapes) {
  struct Case {
    std::string name;
    std::string log;
    std::string query;
    std::uint64_t total;
    std::vector<std::string> ids;
  };
  const std::string one = entry_line(1), two = entry_line(2), three = entry_line(3);
  const std::string no_previous =
      R"({"id":"np","timestamp":"t","session_id":"s","tool":"x","params":null,"response_bytes":1,)"
      R"("duration_ms":1,"project":"/p","hash":"h"})";
  // The reader is the audit module's: all ten members, `project` only, an object.
  const std::string project_path =
      R"({"id":"pp","timestamp":"t","session_id":"s","tool":"x","params":null,"response_bytes":1,)"
      R"("duration_ms":1,"project_path":"/p","previous_hash":"p","hash":"h"})";
  const std::string no_params =
      R"({"id":"np","timestamp":"t","session_id":"s","tool":"x","response_bytes":1,)"
      R"("duration_ms":1,"project":"/p","previous_hash":"p","hash":"h"})";
  // With limit=3 the walk takes garbage, then id-3 and id-2, so two entries answer out of four
  // lines.
  const Case cases[] = {
      {"garbage last uses one of the limit",
       one + "\n" + two + "\n" + three + "\ngarbage\n",
       "limit=3",
       4,
       {"id-3", "id-2"}},
      {"CRLF lines", one + "\r\n" + two + "\r\n", "", 2, {"id-2", "id-1"}},
      {"empty middle line counts", one + "\n\n" + two + "\n", "limit=2", 3, {"id-2"}},
      {"trailing line break counts the same", one + "\n" + two, "", 2, {"id-2", "id-1"}},
      {"missing previous_hash skipped", one + "\n" + no_previous + "\n", "", 2, {"id-1"}},
      {"project_path in place of project, or no params",
       project_path + "\n" + one + "\n" + no_params + "\n",
       "",
       3,
       {"id-1"}},
      {"null, negative and float durations fail",
       R"({"id":"n","timestamp":null,"session_id":"s","tool":"x","params":null,"response_bytes":1,"duration_ms":1,"project":"/p","previous_hash":"p","hash":"h"})"
       "\n"
       R"({"id":"m","timestamp":"t","session_id":"s","tool":"x","params":null,"response_bytes":1,"duration_ms":-1,"project":"/p","previous_hash":"p","hash":"h"})"
       "\n"
       R"({"id":"f","timestamp":"t","session_id":"s","tool":"x","params":null,"response_bytes":1,"duration_ms":1.5,"project":"/p","previous_hash":"p","hash":"h"})"
       "\n",
       "",
       3,
       {}},
      {"array form and trailing text fail, trailing blanks do not",
       R"(["arr","t","tool","s","/p",5,"p","h"])"
       "\n" +
           one + " x\n" + two + "  \t\n",
       "",
       3,
       {"id-2"}},
      {"lone final CR is white space", one + "\r", "", 1, {"id-1"}},
      {"only a line break", "\n", "", 1, {}},
      // Read from the end, a line that is not UTF-8 is a bad line like any other.
      {"a line that is not UTF-8 is skipped",
       one + "\n\xff\n" + two + "\n",
       "",
       3,
       {"id-2", "id-1"}},
      {"truncated sequence at the end", one + "\n" + two + "\n\xE2\x9C", "limit=2", 3, {"id-2"}},
  };
  // The same log path is rewritten per case, each file replacing the last.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(audit_log(), c.log);
    EXPECT_EQ(data_of(admin_stats(state_)).at("audit_events_total"), c.total);
    EXPECT_EQ(audit_ids(data_of(admin_audit(state_, c.query))), c.ids);
  }
}

// A line from the real writer is answered with project renamed to project_path, params and
// response_bytes dropped, and hash passed through unchanged.
TEST_F(PortalViews, AuditLineFromTheWriterIsAnsweredInEightFields) {
  audit::append_entry("search_memory", json::Value{{"query", "x"}}, 42, 7, "/work/proj", folders_);
  ASSERT_TRUE(fs::exists(audit_log()));
  const json::Value writer = json::parse(testing::read_file(audit_log()));
  const Reply reply = admin_audit(state_, "");
  const json::Value entry = data_of(reply).at(0);
  EXPECT_EQ(entry.at("project_path"), "/work/proj");
  EXPECT_EQ(entry.at("duration_ms"), 7);
  EXPECT_EQ(entry.at("hash"), writer.at("hash"));
  EXPECT_FALSE(entry.contains("params"));
  EXPECT_FALSE(entry.contains("response_bytes"));
  EXPECT_FALSE(entry.contains("project"));
  // In the answered object tool is written directly before session_id.
  EXPECT_NE(reply.body.find(R"("tool":"search_memory","session_id":)"), std::string::npos);
}

// A symbolic link, a directory or a FIFO at the log path reads as an empty log, and the FIFO is
// never waited on.
TEST_F(PortalViews, AuditLogThatIsNotARegularFileReadsEmpty) {
  // A symbolic link, to a log or to a missing file, is not read through.
  const fs::path elsewhere = scratch_ / "elsewhere.log";
  testing::write_file(elsewhere, numbered_log(3));
  for (const fs::path& target : {elsewhere, scratch_ / "missing.log"}) {
    fs::create_symlink(target, audit_log());
    EXPECT_EQ(data_of(admin_stats(state_)).at("audit_events_total"), 0);
    EXPECT_EQ(admin_audit(state_, "").body, R"({"ok":true,"data":[]})");
    fs::remove(audit_log());
  }
  fs::create_directories(audit_log());
  EXPECT_EQ(data_of(admin_stats(state_)).at("audit_events_total"), 0);
  EXPECT_EQ(admin_audit(state_, "").body, R"({"ok":true,"data":[]})");
  fs::remove(audit_log());
  ASSERT_EQ(::mkfifo(audit_log().c_str(), 0600), 0);  // never waited on
  EXPECT_EQ(data_of(admin_stats(state_)).at("audit_events_total"), 0);
  EXPECT_EQ(admin_audit(state_, "").body, R"({"ok":true,"data":[]})");
}

// Run as an unprivileged user: root reads any file.
TEST_F(PortalViews, AuditLogWithoutReadPermissionReadsEmpty) {
  const fs::path folder = scratch_ / "own";
  fs::create_directory(folder);
  // When run as root the child switches to kNobody, after the folder is handed over so that user
  // can still write there.
  constexpr uid_t kNobody = 65534;
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
  }
  // The permission change runs in a forked child so the setuid cannot affect the test process;
  // each failed step exits with its own code.
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (root && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) _exit(10);
    const fs::path log = folder / "audit.log";
    testing::write_file(log, numbered_log(3));
    // Counting first while the file is readable shows that the later zero comes from the
    // permission and not the content.
    if (count_audit_lines(log) != 3) _exit(11);
    if (::chmod(log.c_str(), 0) != 0) _exit(12);
    if (count_audit_lines(log) != 0) _exit(13);
    AuditWalk walk(log, 50);
    if (next_audit_entry(walk).has_value()) _exit(14);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 setuid, 11 not read, 12 chmod, 13 counted, 14 walked";
}

// Logs read through small chunks: lines and multi-byte characters span chunk boundaries at
// every offset, and the answers match what the lines say.
struct ChunkedLog {
  std::string text;
  std::vector<int> lines;  // per line, newest last: the entry's number, or 0 for an empty line

  // Appends numbered lines until the text reaches `bytes`, so the log is at least that long; every
  // eleventh entry is followed by an empty line.
  explicit ChunkedLog(std::size_t bytes) {
    for (int n = 1; text.size() < bytes; ++n) {
      std::string line = entry_line(n);
      // Characters of two, three and four bytes in the tool name, CRLF on some lines.
      line.replace(line.find("\"tool\""), 13, "\"tool\":\"" + tool(n) + "\"");
      text += line + (n % 3 == 0 ? "\r\n" : "\n");
      lines.push_back(n);
      if (n % 11 == 0) {
        text += "\n";
        lines.push_back(0);
      }
    }
  }
  // The name depends on n, so each walked entry's tool can be checked against its number.
  static std::string tool(int n) {
    return "t\xC3\xA9\xE2\x9C\x93\xF0\x9F\x98\x80" +
           std::string(static_cast<std::size_t>(n % 7), 'x');
  }
  // The entry numbers a walk of `limit` lines answers, newest first.
  std::vector<int> expected(std::size_t limit) const {
    std::vector<int> out;
    // Spends `limit` on lines from the end, empty ones included, but keeps only entries, as the
    // walk does.
    for (std::size_t i = 0; i < limit && i < lines.size(); ++i) {
      const int n = lines[lines.size() - 1 - i];
      if (n != 0) out.push_back(n);
    }
    return out;
  }
};

// Checks the line count and one full walk at a single chunk size; the walk must end without
// failing, and each entry's tool must match its duration.
void expect_walk(const fs::path& path, const ChunkedLog& log, std::uint32_t limit,
                 std::size_t chunk) {
  SCOPED_TRACE("chunk " + std::to_string(chunk) + ", limit " + std::to_string(limit));
  EXPECT_EQ(count_audit_lines(path, chunk), log.lines.size());
  AuditWalk walk(path, limit, chunk);
  std::vector<int> got;
  while (auto entry = next_audit_entry(walk)) {
    ASSERT_EQ(entry->tool, ChunkedLog::tool(static_cast<int>(entry->duration_ms)));
    got.push_back(static_cast<int>(entry->duration_ms));
  }
  EXPECT_FALSE(walk.failed());
  EXPECT_EQ(got, log.expected(limit));
}

TEST_F(PortalViews, AuditLogReadInChunks) {
  const ChunkedLog small(20 * 1024);
  testing::write_file(audit_log(), small.text);
  // Chunks of one to five bytes cut every line and multi-byte character at many offsets.
  for (const std::size_t chunk : {1, 2, 3, 5, 64}) {
    expect_walk(audit_log(), small, 40, chunk);
    expect_walk(audit_log(), small, 100000, chunk);
  }

  const ChunkedLog large(3 * 1024 * 1024);
  testing::write_file(audit_log(), large.text);
  // A chunk of 4093 bytes makes boundaries drift across lines; the second walk uses the module's
  // own block size.
  expect_walk(audit_log(), large, 100000000, 4093);
  expect_walk(audit_log(), large, 50, audit::kReadBlockBytes);

  // A cut sequence at the very end is one bad line; the entries before it are still answered.
  testing::write_file(audit_log(), large.text + "\xF0\x9F\x98");
  EXPECT_EQ(count_audit_lines(audit_log(), 4093), large.lines.size() + 1);
  // The cut sequence counts as one more line, so with limit 10 it uses one slot and nine entries
  // answer.
  AuditWalk walk(audit_log(), 10, 4093);
  std::vector<int> got;
  while (auto entry = next_audit_entry(walk)) got.push_back(static_cast<int>(entry->duration_ms));
  EXPECT_EQ(got, large.expected(9));
}

// The view reads back from the end only as far as the lines it takes, whatever the log holds
// before them.
TEST_F(PortalViews, AuditViewReadsOnlyTheEndOfTheLog) {
  // 100000 lines, then a 1000-byte line that is not UTF-8, then three more lines; with limit=4 the
  // walk takes the three and the bad line and stops.
  std::string log = numbered_log(100000);
  log += std::string(1000, '\xff') + "\n" + numbered_log(3);
  testing::write_file(audit_log(), log);
  // Bytes read by the whole process are measured around a single view call; staying under 256 KiB
  // shows the log was not read through.
  const std::uint64_t before = testing::bytes_read_by_process();
  const json::Value data = data_of(admin_audit(state_, "limit=4"));
  const std::uint64_t read = testing::bytes_read_by_process() - before;
  EXPECT_EQ(audit_ids(data), (std::vector<std::string>{"id-3", "id-2", "id-1"}));
  EXPECT_LT(read, 256u * 1024) << "of a log of " << log.size() << " bytes";
}

}  // namespace
}  // namespace korvel::portal_api
