/*
 * Runs workspace_context::compile against real fixtures built under a scratch folder and checks
 * the Markdown it returns, mostly text for text. Each test first builds state with the fixture
 * helpers: a saved manifest, an optional registry row, rows in the project's local index,
 * dependency arcs and signature snapshots, a Korvel.toml settings file and an optional git
 * repository. project_id and link need the registry row that make_project writes, so make_project
 * runs first for each project. One fixed instant stamps the fixtures and drives the clock handed
 * to compile, so windows and ordering are exact.
 */
#include <git2.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/sqlite.hpp"
#include "base/style.hpp"
#include "core/documents/session_context.hpp"
#include "core/documents/workspace_context.hpp"
#include "core/index/local_index.hpp"
#include "core/paths/paths.hpp"
#include "core/project/manifest.hpp"
#include "core/registry/dependency.hpp"
#include "core/registry/project_manager.hpp"
#include "support/clock.hpp"
#include "support/folders.hpp"
#include "support/scratch.hpp"

namespace korvel {
namespace {

using testing::ScratchDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::FixedClock;

// 2026-03-10T12:00:00Z; the 48-hour window starts at 2026-03-08T12:00:00+00:00.
const SystemTime kNow = SystemTime(std::chrono::sys_days(std::chrono::year(2026) / 3 / 10)) + 12h;

// One row for the memory_units table. The optional columns let file and commit rows leave symbol
// fields empty, and updated_at is written as both the created and the updated time.
struct Unit {
  std::string id;
  std::string unit_type;
  std::optional<std::string> file_path;
  std::optional<std::string> symbol_name;
  std::optional<std::string> symbol_type;
  std::optional<std::string> intent;
  std::string updated_at;
};

// Counts matches that do not overlap, resuming after each one, so "aa" occurs once in "aaa".
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
    ++count;
  }
  return count;
}

// Errors end the walk instead of throwing, so a missing folder yields an empty set. The set is
// compared before and after compile to show it left the disk unchanged.
std::set<fs::path> listing(const fs::path& folder) {
  std::set<fs::path> entries;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    entries.insert(it->path());
  }
  return entries;
}

// Entries run T1 to Tn with T1 first, so the newest tweak sits at the end and the documents are
// expected to list it first.
std::vector<manifest::EvolutionEntry> ledger_of(int entries) {
  std::vector<manifest::EvolutionEntry> ledger;
  for (int i = 1; i <= entries; ++i) {
    ledger.push_back({"T" + std::to_string(i), "src/x.rs", "tweak " + std::to_string(i),
                      "reason " + std::to_string(i)});
  }
  return ledger;
}

class WorkspaceContextTest : public ::testing::Test {
 protected:
  // scratch_ is declared before folders_, so it already exists when the home path is built from
  // it. Colour is switched off so compared text holds no escape codes, and the destructor restores
  // the earlier setting.
  WorkspaceContextTest()
      : folders_(testing::folders_at(scratch_ / "home")), colour_was_(style::enabled()) {
    fs::create_directories(scratch_ / "home");
    style::set_enabled(false);
  }
  ~WorkspaceContextTest() override { style::set_enabled(colour_was_); }

  fs::path root_of(const std::string& name) const { return scratch_ / name; }

  // A project folder named `name` with a saved manifest, registered when asked.
  manifest::KorvelManifest make_project(const std::string& name,
                                        std::vector<manifest::EvolutionEntry> ledger = {},
                                        bool registered = true) {
    const fs::path root = root_of(name);
    fs::create_directories(root / ".korvel");
    // The manifest is stamped with kNow, which later lets a test tell whether compile loaded it
    // again.
    manifest::KorvelManifest project = manifest::new_manifest(name, root, "rust", FixedClock(kNow));
    project.top_level_intent = "Intent of " + name;
    project.evolution_ledger = std::move(ledger);
    manifest::save(project, root);
    if (registered) {
      // Registration writes the project into the registry under the scratch home, which project_id
      // and link read.
      project_manager::register_project(folders_, Settings{}, project, FixedClock(kNow));
    }
    return project;
  }

  void add_units(const std::string& name, const std::vector<Unit>& units) {
    sqlite::Database db = local_index::bootstrap_local_index(root_of(name));
    for (const Unit& unit : units) {
      db.prepare(
            "INSERT INTO memory_units (id, unit_type, file_path, symbol_name, symbol_type, "
            "semantic_intent, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7)")
          .bind_all(unit.id, unit.unit_type, unit.file_path, unit.symbol_name, unit.symbol_type,
                    unit.intent, unit.updated_at)
          .run();
    }
  }

  std::string project_id(const std::string& name) const {
    sqlite::Database db = project_manager::open_global_index(folders_);
    auto statement = db.prepare("SELECT id FROM projects WHERE name = ?1");
    statement.bind(1, name);
    // A missing name marks the test failed and prints the name that was absent.
    EXPECT_TRUE(statement.step()) << name;
    return statement.column_text(0);
  }

  void link(const std::string& parent_id, const std::string& child_id) const {
    sqlite::Database db = dependency::open_dependency_index(folders_);
    // The arc makes parent_id a parent of child_id, which gives the child its parent-mutation
    // section.
    dependency::add_arc(db, parent_id, child_id, FixedClock(kNow));
  }

  void add_snapshot(const std::string& project_id, const std::string& symbol,
                    const std::string& kind, const std::optional<std::string>& changed_at) const {
    sqlite::Database db = dependency::open_dependency_index(folders_);
    // The row id joins project and symbol, and the hash is 64 'a' characters. A nullopt changed_at
    // marks a symbol that never changed.
    db.prepare(
          "INSERT INTO signature_snapshots (id, project_id, symbol_name, symbol_type, "
          "signature_hash, last_seen_at, changed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)")
        .bind_all(project_id + ":" + symbol, project_id, symbol, kind, std::string(64, 'a'),
                  std::string("2026-03-10T00:00:00+00:00"), changed_at)
        .run();
  }

  void write_settings(const std::string& name, const std::string& text) {
    // compile reads this file for the profile and token_cap settings.
    testing::write_file(root_of(name) / "Korvel.toml", text);
  }

  // A repository at the project root whose HEAD is one commit on `branch`.
  void init_git(const std::string& name, const char* branch) {
    git_libgit2_init();
    git_repository* repo = nullptr;
    git_repository_init_options options = GIT_REPOSITORY_INIT_OPTIONS_INIT;
    // initial_head names the branch HEAD points at, which compile reports in the header.
    options.initial_head = branch;
    ASSERT_EQ(git_repository_init_ext(&repo, root_of(name).c_str(), &options), 0);
    git_index* index = nullptr;
    git_oid tree_id;
    git_oid commit_id;
    git_tree* tree = nullptr;
    git_signature* signature = nullptr;
    ASSERT_EQ(git_repository_index(&index, repo), 0);
    // The fresh repository's empty index is written as the tree of the single commit, which gives
    // HEAD something to resolve.
    ASSERT_EQ(git_index_write_tree(&tree_id, index), 0);
    ASSERT_EQ(git_tree_lookup(&tree, repo, &tree_id), 0);
    ASSERT_EQ(git_signature_new(&signature, "Tester", "tester@example.invalid", 1700000000, 0), 0);
    ASSERT_EQ(git_commit_create(&commit_id, repo, "HEAD", signature, signature, nullptr, "First",
                                tree, 0, nullptr),
              0);
    git_signature_free(signature);
    git_tree_free(tree);
    git_index_free(index);
    git_repository_free(repo);
    // Each init is paired with a shutdown so libgit2's reference count returns to where it was.
    git_libgit2_shutdown();
  }

  manifest::KorvelManifest stored_manifest(const std::string& name) const {
    // Reads the manifest back from disk to see what compile itself wrote, such as last_accessed.
    return manifest::parse(testing::read_file(manifest::manifest_path(root_of(name))));
  }

  std::string compile(const std::string& name, const std::vector<std::string>& aliases = {},
                      SystemTime now = kNow) {
    return workspace_context::compile(root_of(name), folders_, aliases, FixedClock(now));
  }

  ScratchDir scratch_;
  platform::UserFolders folders_;
  bool colour_was_;
};

// Returns the message of a ContextError raised by body, or "(no error)" if body returns normally.
// Other exceptions pass through to the test.
template <class Body>
std::string error_of(Body&& body) {
  try {
    body();
  } catch (const ContextError& error) {
    return error.message();
  }
  return "(no error)";
}

// The whole document under the claude profile: newest five tweaks, newest five modules with
// at most three symbols each, file and commit rows left out of the modules, and the parent's
// changes inside the window only.
TEST_F(WorkspaceContextTest, ExactDocumentForClaudeProfile) {
  // Seven ledger entries leave five to show, T7 down to T3, though the heading still says three
  // sessions.
  make_project("app", ledger_of(7));
  init_git("app", "trunk");
  write_settings("app", "profile = \"claude\"\n");
  std::vector<Unit> units = {
      {"file-6", "file", "src/m6.rs", std::nullopt, std::nullopt, std::nullopt,
       "2026-03-09T22:00:00+00:00"},
      {"commit-1", "git_commit", std::nullopt, "abc123", std::nullopt, "Fix the lexer",
       "2026-03-09T23:00:00+00:00"},
      {"m6-a", "struct", "src/m6.rs", "Parser", "struct", "Holds the cursor",
       "2026-03-06T00:00:00+00:00"},
      {"m6-b", "function", "src/m6.rs", "parse", "function", std::nullopt,
       "2026-03-06T00:00:00+00:00"},
      {"m6-c", "method", "src/m6.rs", "peek", "method", "", "2026-03-06T00:00:00+00:00"},
      {"m6-d", "method", "src/m6.rs", "reset", "method", "beyond the limit",
       "2026-03-06T00:00:00+00:00"},
  };
  // Modules m1 to m5 are dated the 1st to the 5th of March. m6's symbols, dated the 6th, put it
  // first, which makes m1 the sixth module, so it falls off. reset is m6's fourth symbol and is
  // cut.
  for (int i = 1; i <= 5; ++i) {
    const std::string n = std::to_string(i);
    units.push_back({"m" + n, "function", "src/m" + n + ".rs", "f" + n, "function", "does " + n,
                     "2026-03-0" + n + "T00:00:00+00:00"});
  }
  add_units("app", units);

  make_project("core-lib");
  const std::string parent = project_id("core-lib");
  link(parent, project_id("app"));
  // The quarter second in lex's stamp is dropped, so it shows 13:00:00. Token, the newer change,
  // is listed first.
  add_snapshot(parent, "lex", "function", "2026-03-09T13:00:00.25+00:00");
  add_snapshot(parent, "Token", "struct", "2026-03-10T08:30:00+00:00");
  // old is one second before the window opens at 2026-03-08T12:00:00, and never has no change
  // time, so neither appears.
  add_snapshot(parent, "old", "function", "2026-03-08T11:59:59+00:00");
  add_snapshot(parent, "never", "function", std::nullopt);

  const std::set<fs::path> before = listing(scratch_.path());
  const std::string document = compile("app");

  // Empty and null intents both print as an em dash, and the branch name comes from the repository
  // built above.
  const std::string expected =
      "# KORVEL ACTIVE WORKSPACE CONTEXT\n"
      "> **Project:** app | **Branch:** `trunk` | **Memory Units:** 10\n"
      "\n"
      "## \U0001F3AF TOP-LEVEL INTENT\n"
      "Intent of app\n"
      "\n"
      "## \U0001F6E0\uFE0F RECENT ARCHITECTURAL TWEAKS (Last 3 Sessions)\n"
      "*   **T7** - *Tweak:* tweak 7 -> *Reason:* reason 7\n"
      "*   **T6** - *Tweak:* tweak 6 -> *Reason:* reason 6\n"
      "*   **T5** - *Tweak:* tweak 5 -> *Reason:* reason 5\n"
      "*   **T4** - *Tweak:* tweak 4 -> *Reason:* reason 4\n"
      "*   **T3** - *Tweak:* tweak 3 -> *Reason:* reason 3\n"
      "\n"
      "## \U0001F9E9 CRITICAL MODULES & SYMBOLS IN FOCUS\n"
      "\n"
      "### Module: `src/m6.rs`\n"
      "*   `Parser` (struct) - *Intent:* Holds the cursor\n"
      "*   `parse` (function) - *Intent:* \u2014\n"
      "*   `peek` (method) - *Intent:* \u2014\n"
      "\n"
      "### Module: `src/m5.rs`\n"
      "*   `f5` (function) - *Intent:* does 5\n"
      "\n"
      "### Module: `src/m4.rs`\n"
      "*   `f4` (function) - *Intent:* does 4\n"
      "\n"
      "### Module: `src/m3.rs`\n"
      "*   `f3` (function) - *Intent:* does 3\n"
      "\n"
      "### Module: `src/m2.rs`\n"
      "*   `f2` (function) - *Intent:* does 2\n"
      "\n"
      "---\n"
      "## \u26A0\uFE0F Parent Interface Mutations: `core-lib`\n"
      "> *Detected within last 48 hours \u2014 review before building*\n"
      "\n"
      "* `Token` (struct) \u2014 signature changed at `2026-03-10T08:30:00`\n"
      "* `lex` (function) \u2014 signature changed at `2026-03-09T13:00:00`\n";
  EXPECT_EQ(document, expected);

  // Nothing was created or removed.
  EXPECT_EQ(listing(scratch_.path()), before);
}

// The parent section exists exactly while a change lies within 48 hours of the clock (the
// cut-off itself included); a parent without a registry row is named by its id, and a short
// change stamp is shown whole.
// The project's own words (a ledger tweak, the intent) reach the document redacted too.
TEST_F(WorkspaceContextTest, TheProjectsOwnTextsAreRedacted) {
  manifest::KorvelManifest project =
      make_project("app", {{"T1", "src/db.rs", "password = \"hunter2tweak\"", "rotate"}});
  // The intent is changed after make_project saved the manifest, so it is saved again before
  // compiling.
  project.top_level_intent = "Ship it with api_key: 'hunter2intent'";
  manifest::save(project, root_of("app"));
  testing::write_file(root_of("app") / "Korvel.toml", "profile = \"claude\"\n");
  const std::string document =
      workspace_context::compile(root_of("app"), folders_, {}, FixedClock(kNow));
  // No part of either secret may remain anywhere, and the tweak keeps its key and quotes around
  // the marker.
  EXPECT_EQ(document.find("hunter2"), std::string::npos) << document;
  EXPECT_NE(document.find("*Tweak:* password = \"[SECRET_REDACTED]\""), std::string::npos)
      << document;
}

TEST_F(WorkspaceContextTest, ParentSectionFollowsTheWindowAndFallsBackToId) {
  make_project("app");
  make_project("core-lib");
  const std::string child = project_id("app");
  const std::string parent = project_id("core-lib");
  link(parent, child);
  // The change lies exactly at kNow minus 48 hours, on the window's edge when the clock reads
  // kNow.
  add_snapshot(parent, "Token", "struct", "2026-03-08T12:00:00+00:00");

  const std::string header = "## \u26A0\uFE0F Parent Interface Mutations: `core-lib`\n";
  struct Case {
    SystemTime now;
    bool shown;
  };
  // At kNow minus 47h the change is 47 hours old and shown. At kNow it is exactly 48 hours old and
  // still shown. One second later it is not.
  for (const Case& c : {Case{kNow - 47h, true}, Case{kNow, true}, Case{kNow + 1s, false},
                        Case{kNow + 24h * 30, false}}) {
    const std::string document = compile("app", {}, c.now);
    EXPECT_EQ(document.find(header) != std::string::npos, c.shown)
        << rfc3339::format(c.now, rfc3339::Offset::Z) << "\n"
        << document;
  }

  // This adds a second parent with no registry row. At kNow + 1s, core-lib's change is outside the
  // window, so its section is gone and only this one remains.
  link("ghost-parent-id", child);
  add_snapshot("ghost-parent-id", "Gone", "enum", "2026-03-10");
  const std::string document = compile("app", {}, kNow + 1s);
  EXPECT_EQ(document.find("core-lib"), std::string::npos);
  const std::string tail =
      "\n---\n## \u26A0\uFE0F Parent Interface Mutations: `ghost-parent-id`\n"
      "> *Detected within last 48 hours \u2014 review before building*\n\n"
      "* `Gone` (enum) \u2014 signature changed at `2026-03-10`\n";
  EXPECT_TRUE(document.ends_with(tail)) << document;
}

// Cross-project sections: an unknown alias gives its plain-text warning (colours on), a
// workspace without index its one line, redaction applies to symbol names, intents and
// tweaks, and the cap stops after the first section that passes token_cap / 4 bytes.
TEST_F(WorkspaceContextTest, IncludedWorkspacesAndTheTokenCap) {
  // Colour is on here so the warning lines can be checked for escape codes.
  style::set_enabled(true);
  // The root project is unregistered and has no index, so its own modules part shows only the
  // no-symbols text.
  make_project("app", {}, false);
  // Of lib-a's three tweaks, only the two newest appear, each as id and tweak with no reason.
  make_project("lib-a", {{"A1", "a.rs", "first", "r"},
                         {"A2", "a.rs", "set secret = \"s3cr3t-value\"", "r"},
                         {"A3", "a.rs", "third", "r"}});
  // The commit row is left out, so lib-a shows one module with three symbols.
  add_units("lib-a", {{"a-1", "struct", "src/lib.rs", "Config", "struct", "password = \"hunter22\"",
                       "2026-03-01T00:00:00+00:00"},
                      {"a-2", "function", "src/lib.rs", "connect", "function", "",
                       "2026-03-01T00:00:00+00:00"},
                      {"a-3", "function", "src/lib.rs", "close", "function", std::nullopt,
                       "2026-03-01T00:00:00+00:00"},
                      {"a-4", "git_commit", std::nullopt, "deadbeef", std::nullopt, "commit",
                       "2026-03-09T00:00:00+00:00"}});
  make_project("lib-b", ledger_of(1));
  add_units("lib-b",
            {{"b-1", "function", "src/b.rs", "bee", "function", "b", "2026-03-01T00:00:00+00:00"}});
  make_project("lib-c");  // registered, never indexed

  const std::string lib_a_section =
      "\n---\n## \U0001F517 Cross-Project: `lib-a`\n"
      "\n### Module: `src/lib.rs`\n"
      "*   `Config` (struct) - *Intent:* password = \"[SECRET_REDACTED]\"\n"
      "*   `connect` (function) - *Intent:* \u2014\n"
      "*   `close` (function) - *Intent:* \u2014\n"
      "\n**Recent tweaks:**\n"
      "*   **A3** - third\n"
      "*   **A2** - set secret = \"[SECRET_REDACTED]\"\n";
  const std::string lib_b_section =
      "\n---\n## \U0001F517 Cross-Project: `lib-b`\n"
      "\n### Module: `src/b.rs`\n"
      "*   `bee` (function) - *Intent:* b\n"
      "\n**Recent tweaks:**\n"
      "*   **T1** - tweak 1\n";
  // Aliases are handled in the order given: the unknown one warns, the unindexed one gets its
  // line, then the indexed workspaces follow.
  const std::string leading =
      "\n### \u26A0 Alias `ghost` not found: No project found with alias 'ghost'. Run korvel list "
      "to see all workspaces.\n"
      "\n### `lib-c` \u2014 no index found (run `korvel power-up` on that workspace)\n";
  const std::string modules_heading = "## \U0001F9E9 CRITICAL MODULES & SYMBOLS IN FOCUS\n";
  const std::string no_symbols =
      "*(No symbols indexed yet \u2014 run `korvel watch` to index your codebase)*";

  // token_cap 400 allows 100 bytes: the check after lib-a stops before lib-b.
  write_settings("app", "profile = \"other\"\ntoken_cap = 400\n");
  // The compile runs an hour after kNow, so a manifest that was loaded carries a different
  // last_accessed.
  std::string document = compile("app", {"ghost", "lib-c", "lib-a", "lib-b"}, kNow + 1h);
  // lib-a's section alone is longer than 100 bytes, yet it is kept whole: the cap is checked after
  // a section is added, and then the marker ends the document.
  EXPECT_TRUE(document.ends_with(modules_heading + no_symbols + leading + lib_a_section +
                                 "\n> *[Cross-project output truncated at token cap]*\n"))
      << document;
  EXPECT_EQ(document.find('\x1b'), std::string::npos);
  // lib-a's manifest was loaded (recording the access), lib-b's was never touched.
  EXPECT_EQ(stored_manifest("lib-a").last_accessed, kNow + 1h);
  EXPECT_EQ(stored_manifest("lib-b").last_accessed, kNow);
  // Resolving lib-c did not create an index for it.
  EXPECT_FALSE(fs::exists(paths::local_index_path(root_of("lib-c"))));

  // A large cap processes every alias; no marker.
  write_settings("app", "profile = \"other\"\ntoken_cap = 100000\n");
  // This runs at kNow again. With this cap, lib-b's section follows lib-a's and no marker is
  // added.
  document = compile("app", {"ghost", "lib-c", "lib-a", "lib-b"});
  EXPECT_TRUE(
      document.ends_with(modules_heading + no_symbols + leading + lib_a_section + lib_b_section))
      << document;
}

// Limits per profile, compared case-sensitively: modules, symbols per module, kinds, tweaks.
TEST_F(WorkspaceContextTest, ProfileLimits) {
  // Sixty tweaks are more than the largest tweak count seen here, which is 50.
  make_project("app", ledger_of(60));
  const char* const kKinds[] = {"function", "class", "struct", "module", "enum", "method", "trait"};
  std::vector<Unit> units;
  // There are nine modules of seven symbols each, module n dated the nth of March, so m9 is the
  // newest. Each symbol uses its kind as both unit type and symbol type.
  for (int module = 1; module <= 9; ++module) {
    const std::string path = "src/m" + std::to_string(module) + ".rs";
    for (int symbol = 0; symbol < 7; ++symbol) {
      // The newest module holds only functions.
      const std::string kind = module == 9 ? "function" : kKinds[symbol];
      units.push_back({path + ":" + std::to_string(symbol), kind, path,
                       "s" + std::to_string(symbol), kind, "i",
                       "2026-03-0" + std::to_string(module) + "T00:00:00+00:00"});
    }
  }
  add_units("app", units);

  struct Case {
    std::string profile;
    std::size_t modules;
    std::size_t symbol_lines;
    std::size_t tweaks;
  };
  // The first case fits eight modules of six symbol lines (8 × 6 = 48), and the second fits five
  // modules of three (5 × 3 = 15). A zero tweak count means the no-tweaks line shows even with
  // sixty entries.
  for (const Case& c : {Case{"antigravity", 8, 48, 50}, Case{"claude", 5, 15, 5},
                        Case{"openai", 3, 4, 0}, Case{"Claude", 3, 6, 0}, Case{"", 3, 6, 0}}) {
    write_settings("app", "profile = \"" + c.profile + "\"\n");
    const std::string document = compile("app");
    EXPECT_EQ(count_of(document, "### Module: `"), c.modules) << c.profile;
    EXPECT_EQ(count_of(document, "*   `"), c.symbol_lines) << c.profile;
    EXPECT_EQ(count_of(document, " - *Tweak:* "), c.tweaks) << c.profile;
    // m9, the newest module, has a header under every profile.
    EXPECT_TRUE(document.find("### Module: `src/m9.rs`\n") != std::string::npos) << c.profile;
    if (c.tweaks > 0) {
      // T60, the last entry added, is listed first.
      EXPECT_NE(document.find("(Last 3 Sessions)\n*   **T60** - "), std::string::npos);
    } else {
      EXPECT_NE(document.find("(Last 3 Sessions)\n*   No tweaks recorded yet \u2014 start `korvel "
                              "watch` to begin tracking.\n\n"),
                std::string::npos)
          << c.profile;
    }
  }

  // openai: the all-function module keeps its header with no symbol lines under it.
  write_settings("app", "profile = \"openai\"\n");
  const std::string document = compile("app");
  EXPECT_NE(document.find("### Module: `src/m9.rs`\n\n### Module: `src/m8.rs`\n"
                          "*   `s1` (class) - *Intent:* i\n*   `s2` (struct) - *Intent:* i\n"),
            std::string::npos)
      << document;
}

// Without any index or registry: count 0, the no-symbols text, intent and tweaks still shown,
// and neither an index nor a registry is created. An empty ledger shows the no-tweaks line.
TEST_F(WorkspaceContextTest, WithoutIndexOrRegistry) {
  // Without registration, git or index, the header shows branch unknown and zero units, and the
  // document ends on the no-symbols text with no newline.
  make_project("app", ledger_of(1), false);
  const std::string document = compile("app");
  EXPECT_EQ(document,
            "# KORVEL ACTIVE WORKSPACE CONTEXT\n"
            "> **Project:** app | **Branch:** `unknown` | **Memory Units:** 0\n\n"
            "## \U0001F3AF TOP-LEVEL INTENT\nIntent of app\n\n"
            "## \U0001F6E0\uFE0F RECENT ARCHITECTURAL TWEAKS (Last 3 Sessions)\n"
            "*   **T1** - *Tweak:* tweak 1 -> *Reason:* reason 1\n\n"
            "## \U0001F9E9 CRITICAL MODULES & SYMBOLS IN FOCUS\n"
            "*(No symbols indexed yet \u2014 run `korvel watch` to index your codebase)*");
  EXPECT_FALSE(fs::exists(paths::local_index_path(root_of("app"))));
  // compile did not create the global registry either.
  EXPECT_FALSE(fs::exists(scratch_ / "home/.korvel/global_index.sqlite"));

  // update rewrites the stored manifest in place, here clearing the ledger.
  manifest::update(root_of("app"), [](manifest::KorvelManifest& m) { m.evolution_ledger.clear(); });
  EXPECT_NE(compile("app").find("(Last 3 Sessions)\n*   No tweaks recorded yet \u2014 start "
                                "`korvel watch` to begin tracking.\n\n"),
            std::string::npos);
}

// The call fails only for the root's manifest and for indexes that exist but cannot be opened;
// an index that opens but is not a database degrades to the empty sections.
TEST_F(WorkspaceContextTest, FailuresAndDegradation) {
  // A folder with no manifest fails the call. rfind at position 0 checks that the message starts
  // with the prefix.
  fs::create_directories(root_of("bare"));
  EXPECT_EQ(error_of([&] { compile("bare"); }).rfind("Failed to read manifest at: ", 0), 0u);

  make_project("app", {}, false);
  const fs::path index = paths::local_index_path(root_of("app"));
  // A text file at the index path opens but is not a database, so the count falls to 0 and the
  // modules part to the no-symbols text.
  testing::write_file(index, "this is not a database, just text that is long enough to matter");
  const std::string document = compile("app");
  EXPECT_NE(document.find("**Memory Units:** 0\n"), std::string::npos);
  EXPECT_TRUE(
      document.ends_with("\n*(No symbols indexed yet \u2014 run `korvel watch` to index "
                         "your codebase)*"))
      << document;

  fs::remove(index);
  // A directory at the index path cannot be opened, which fails the whole call with the path in
  // the message.
  fs::create_directories(index);
  EXPECT_EQ(error_of([&] { compile("app"); }), "Cannot open local DB: " + index.string());

  fs::remove(index);
  make_project("lib");
  const fs::path lib_index = paths::local_index_path(root_of("lib"));
  fs::create_directories(lib_index);
  // The unknown alias only warns, but an included workspace whose index is a directory fails the
  // call.
  EXPECT_EQ(error_of([&] {
              compile("app", {"ghost", "lib"});
            }),
            "Cannot open local DB: " + lib_index.string());
}

// Sections left out because their source failed are said at debug, with the reason.
TEST_F(WorkspaceContextTest, LeftOutSectionsAreLoggedAtDebug) {
  make_project("app", {}, false);
  testing::write_file(paths::local_index_path(root_of("app")),
                      "not a database, only some text here");
  std::vector<std::string> logged;
  // Log lines are captured into logged. The sink is removed before logged goes out of scope, since
  // the lambda holds it by reference.
  log::install_for_test(1, [&](const std::string& line) { logged.push_back(line); });
  compile("app");
  log::install_for_test(0, {});
  // Each reason must appear on a DEBUG line: the broken index stops counting and listing, and the
  // root has no repository.
  for (const char* what :
       {"Memory units not counted: ", "Modules not listed: ", "No git branch: "}) {
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(),
                            [&](const std::string& line) {
                              return line.find(what) != std::string::npos &&
                                     line.find("DEBUG") != std::string::npos;
                            }))
        << what << "\n"
        << ::testing::PrintToString(logged);
  }
}

}  // namespace
}  // namespace korvel
