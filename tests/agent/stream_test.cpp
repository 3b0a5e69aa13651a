#include "agent/stream.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "base/time.hpp"
#include "core/index/local_index.hpp"
#include "core/index/parser.hpp"
#include "core/paths/paths.hpp"
#include "core/project/intent.hpp"
#include "core/project/manifest.hpp"
#include "core/registry/dependency.hpp"
#include "core/registry/project_manager.hpp"
#include "core/registry/registry.hpp"
#include "support/clock.hpp"
#include "support/errors.hpp"
#include "support/folders.hpp"
#include "support/index_rows.hpp"
#include "support/scratch.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FixedClock;
using testing::ScratchDir;

// 2026-03-10T12:00:00Z.
const SystemTime kNow = SystemTime(std::chrono::sys_days(std::chrono::year(2026) / 3 / 10)) + 12h;

std::string stamp(SystemTime at) { return rfc3339::format(at, rfc3339::Offset::PlusZero); }

const std::string kTitle =
    "# KORVEL LIVE STREAM CONTEXT\n> **Project:** app | **Mode:** Active Focus Stream\n\n";
const std::string kNoFiles =
    "*(No files under active edit within the last 10 minutes. Edit some files to populate stream "
    "context.)*\n";

parser::ParsedSymbol symbol(std::string name, parser::SymbolKind kind, std::string doc = "") {
  return {.name = std::move(name),
          .language = "rust",
          .signature = "sig",
          .doc_comment = std::move(doc),
          .start_line = 1,
          .end_line = 1,
          .kind = kind};
}

class StreamTest : public ::testing::Test {
 protected:
  StreamTest() : folders_(testing::folders_at(scratch_ / "home")), root_(scratch_ / "app") {
    fs::create_directories(scratch_ / "home");
    make_project("app");
  }

  manifest::KorvelManifest make_project(const std::string& name) {
    const fs::path root = scratch_ / name;
    fs::create_directories(root / ".korvel");
    manifest::KorvelManifest project = manifest::new_manifest(name, root, "rust", FixedClock(kNow));
    manifest::save(project, root);
    project_manager::register_project(folders_, Settings{}, project, FixedClock(kNow));
    return project;
  }

  fs::path write(const fs::path& relative, const std::string& content) {
    const fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    testing::write_file(path, content);
    return path;
  }

  void index(const fs::path& path, const std::vector<parser::ParsedSymbol>& symbols) {
    sqlite::Database db = local_index::bootstrap_local_index(root_);
    testing::index_rows(db, path, "hash", symbols);
  }

  void focus(const std::vector<std::pair<std::string, std::uint32_t>>& entries) {
    intent::IntentLog log{stamp(kNow), {}};
    for (const auto& [path, score] : entries) log.entries.push_back({path, score, stamp(kNow)});
    intent::save_log(root_, log);
  }

  std::string stream(SystemTime now = kNow) {
    return stream::build_stream(root_, folders_, FixedClock(now));
  }

  ScratchDir scratch_;
  platform::UserFolders folders_;
  fs::path root_;
};

// The whole body: a recent failure (its key block redacted), three focal files of the four
// focus entries, three of the four indexed neighbours, and of the parent's changes only the one
// inside 48 hours whose name the file's rows contain literally.
TEST_F(StreamTest, GoldenBody) {
  const fs::path main_rs = write("src/main.rs",
                                 "fn main() {\n    setup();\n    init();\n}\n"
                                 "-----BEGIN RSA PRIVATE KEY-----\nMIIB\n"
                                 "-----END RSA PRIVATE KEY-----\n");
  index(main_rs, {symbol("main", parser::SymbolKind::Function)});
  // Five neighbours: four with structures, one whose only symbol is an import; and a folder.
  const std::map<std::string, std::vector<parser::ParsedSymbol>> neighbours = {
      {"n1.rs",
       {symbol("alpha", parser::SymbolKind::Function), symbol("beta", parser::SymbolKind::Function),
        symbol("gamma", parser::SymbolKind::Function),
        symbol("delta", parser::SymbolKind::Function)}},
      {"n2.rs", {symbol("Config", parser::SymbolKind::Struct, "Holds settings.")}},
      {"n3.rs",
       {symbol("std", parser::SymbolKind::Import), symbol("run", parser::SymbolKind::Method)}},
      {"n4.rs", {symbol("io", parser::SymbolKind::Import)}},
      {"n5.rs", {symbol("Widget", parser::SymbolKind::Class)}},
  };
  for (const auto& [name, symbols] : neighbours) index(write("src/" + name, "// " + name), symbols);
  fs::create_directories(root_ / "src" / "sub");
  const std::map<std::string, std::string> shown = {
      {"n1.rs",
       "*   **src/n1.rs**:\n      - `alpha` (function) - *Intent:* —\n"
       "      - `beta` (function) - *Intent:* —\n      - `gamma` (function) - *Intent:* —\n"},
      {"n2.rs", "*   **src/n2.rs**:\n      - `Config` (struct) - *Intent:* Holds settings.\n"},
      {"n3.rs", "*   **src/n3.rs**:\n      - `run` (method) - *Intent:* —\n"},
      {"n5.rs", "*   **src/n5.rs**:\n      - `Widget` (class) - *Intent:* —\n"},
  };
  std::string main_neighbours;
  int listed = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(root_ / "src")) {
    const auto it = shown.find(entry.path().filename().string());
    if (it == shown.end() || listed == 3) continue;
    main_neighbours += it->second;
    ++listed;
  }
  ASSERT_EQ(listed, 3);

  const fs::path util_rs = write("lib/util.rs", "pub fn util() {}\n");
  index(util_rs, {symbol("util", parser::SymbolKind::Function, "Helper.")});
  const fs::path extra_rs = write("lib/extra.rs", "struct Extra;\n");
  const fs::path ignored_rs = write("lib/ignored.rs", "fn ignored() {}\n");
  focus({{main_rs.string(), 100},
         {util_rs.string(), 50},
         {extra_rs.string(), 50},
         {ignored_rs.string(), 10}});

  intent::save_error_log(root_, {"cargo build",
                                 "error[E0425]: cannot find `init`\n-----BEGIN PRIVATE KEY-----\n"
                                 "MIIE\n-----END PRIVATE KEY-----",
                                 stamp(kNow - 9min)});

  make_project("core-lib");
  const std::string parent = dependency::open_and_resolve_alias(folders_, "core-lib");
  {
    sqlite::Database db = dependency::open_dependency_index(folders_);
    dependency::add_arc(db, parent, dependency::open_and_resolve_alias(folders_, "app"),
                        FixedClock(kNow));
    for (const auto& [name, changed] : std::vector<std::pair<std::string, SystemTime>>{
             {"init", kNow - 47h}, {"setup", kNow - 49h}, {"in_t", kNow - 1h}, {"%", kNow - 1h}}) {
      dependency::upsert_signature_snapshot(
          db, {parent, name, "function", std::string(64, 'a'), stamp(changed), stamp(changed)});
    }
  }

  const std::string expected =
      kTitle +
      "## 🔴 Active Execution Failure\n**Command:** `cargo build`\n**Error stderr:**\n"
      "```\nerror[E0425]: cannot find `init`\n[PRIVATE_KEY_REDACTED]\n```\n\n"
      "### 📁 Focal File: `src/main.rs`\n"
      "```\nfn main() {\n    setup();\n    init();\n}\n[PRIVATE_KEY_REDACTED]\n\n```\n\n"
      "#### 🧩 Adjacent Structural Context\n" +
      main_neighbours +
      "\n"
      "#### ⚠️ At-Risk Parent Mutations Used Here\n"
      "*   `init` (function) — changed at `2026-03-08T13:00:00`\n\n"
      "### 📁 Focal File: `lib/util.rs`\n```\npub fn util() {}\n\n```\n\n"
      "#### 🧩 Adjacent Structural Context\n*(No adjacent structures found)*\n\n"
      "### 📁 Focal File: `lib/extra.rs`\n```\nstruct Extra;\n\n```\n\n"
      "#### 🧩 Adjacent Structural Context\n"
      "*   **lib/util.rs**:\n      - `util` (function) - *Intent:* Helper.\n\n";
  EXPECT_EQ(stream(), expected);
}

// Without focal files the body stops at the no-files line; an error older than the window is
// left out, and no local index is created. Focal files that are all missing on disk leave the
// title alone.
TEST_F(StreamTest, WithoutFocalFiles) {
  intent::save_error_log(root_, {"make", "boom", stamp(kNow - 11min)});
  struct Case {
    const char* name;
    std::optional<std::string> log_text;
    std::string expected;
  };
  const std::string missing = (root_ / "gone.rs").string();
  const std::vector<Case> cases = {
      {"no focus list", std::nullopt, kTitle + kNoFiles},
      {"invalid focus list", "{\"entries\": [", kTitle + kNoFiles},
      {"only low scores", intent::serialize_log({"x", {{missing, 10, "x"}, {missing, 49, "x"}}}),
       kTitle + kNoFiles},
      {"focal file missing on disk", intent::serialize_log({"x", {{missing, 100, "x"}}}), kTitle},
  };
  for (const Case& c : cases) {
    std::error_code error;
    fs::remove(intent::intent_log_path(root_), error);
    if (c.log_text) testing::write_file(intent::intent_log_path(root_), *c.log_text);
    EXPECT_EQ(stream(), c.expected) << c.name;
    EXPECT_EQ(local_index::index_state(root_), local_index::IndexState::Missing) << c.name;
  }
}

TEST(StreamSelection, FocalFilesAndErrorWindow) {
  struct FocusCase {
    std::vector<std::uint32_t> scores;
    std::vector<std::string> focal;
  };
  for (const FocusCase& c : std::vector<FocusCase>{{{100, 50, 50, 10}, {"f0", "f1", "f2"}},
                                                   {{100, 10, 50}, {"f0", "f2"}},
                                                   {{100, 100, 100, 100}, {"f0", "f1", "f2"}},
                                                   {{49, 10, 0}, {}}}) {
    intent::IntentLog log;
    for (std::size_t i = 0; i < c.scores.size(); ++i) {
      log.entries.push_back({"f" + std::to_string(i), c.scores[i], "t"});
    }
    EXPECT_EQ(stream::focal_paths(log), c.focal) << ::testing::PrintToString(c.scores);
  }

  struct ErrorCase {
    std::string logged_at;
    bool recent;
  };
  for (const ErrorCase& c : std::vector<ErrorCase>{{stamp(kNow - 9min), true},
                                                   {stamp(kNow - 10min), true},
                                                   {stamp(kNow - 10min - 1s), false},
                                                   {stamp(kNow - 11min), false},
                                                   {stamp(kNow + 1h), true},
                                                   {"2026-03-10T13:55:00+02:00", true},
                                                   {"1680-01-01T00:00:00+00:00", false},
                                                   {"yesterday", false},
                                                   {"", false}}) {
    EXPECT_EQ(stream::is_recent_error(c.logged_at, kNow), c.recent) << c.logged_at;
  }
}

// The budget cut: the marker alone when it does not fit, otherwise the text up to the last whole
// character that leaves room for it, never more than the budget.
TEST(StreamCut, BudgetEndsOnWholeCharacter) {
  const auto marker = [](std::uint64_t cap) {
    return "\n\n... [STREAM CONTEXT TRUNCATED TO FIT " + std::to_string(cap) + " TOKEN BUDGET] ...";
  };
  stream::StreamInputs inputs{"p", std::numeric_limits<std::uint64_t>::max(), std::nullopt,
                              std::vector<stream::FocalFile>{{"a.rs", "x", true, {}, {}}}};
  const std::string whole = stream::build_text(inputs);
  ASSERT_EQ(whole,
            "# KORVEL LIVE STREAM CONTEXT\n> **Project:** p | **Mode:** Active Focus Stream\n\n"
            "### 📁 Focal File: `a.rs`\n```\nx\n```\n\n#### 🧩 Adjacent Structural Context\n"
            "*(No adjacent structures found)*\n\n");
  EXPECT_EQ(stream::budget_bytes(150000), 600000u);
  EXPECT_EQ(stream::budget_bytes(std::numeric_limits<std::uint64_t>::max()),
            std::numeric_limits<std::uint64_t>::max());

  const std::size_t emoji = whole.find("📁");
  struct Case {
    std::uint64_t cap;
    std::string expected;
  };
  std::vector<Case> cases = {{10, marker(10)}, {whole.size() / 4 + 1, whole}};
  // The caps whose kept length falls inside the four bytes of the emoji keep the text before it.
  for (std::uint64_t cap = 20; cap < 100; ++cap) {
    const std::uint64_t keep = 4 * cap - marker(cap).size();
    if (keep > emoji && keep < emoji + 4) {
      cases.push_back({cap, whole.substr(0, emoji) + marker(cap)});
    }
  }
  ASSERT_GT(cases.size(), 2u);
  for (const Case& c : cases) {
    inputs.token_cap = c.cap;
    const std::string body = stream::build_text(inputs);
    EXPECT_EQ(body, c.expected) << c.cap;
    EXPECT_TRUE(text::is_valid_utf8(body)) << c.cap;
    if (marker(c.cap).size() <= 4 * c.cap) {
      EXPECT_LE(body.size(), 4 * c.cap) << c.cap;
    }
  }
}

// A focal file's text is shown only for a regular UTF-8 file that lies inside the root once its
// links are resolved; the heading and the other sections stay either way.
TEST_F(StreamTest, FocalTextOnlyFromFilesInsideTheRoot) {
  write("src/inside.rs", "let inside = 1;\n");
  testing::write_file(scratch_ / "outside.txt", "outside secret\n");
  fs::create_symlink(scratch_ / "outside.txt", root_ / "src" / "out_link.rs");
  fs::create_symlink(root_ / "src" / "inside.rs", root_ / "src" / "in_link.rs");
  write("src/binary.rs", "\xff\xfe\x00");
  struct Case {
    std::string focus_path;
    std::string heading;
    bool text_shown;
  };
  const std::vector<Case> cases = {
      {"src/inside.rs", "src/inside.rs", true},
      {(root_ / "src/inside.rs").string(), "src/inside.rs", true},
      {(root_ / "src/in_link.rs").string(), "src/in_link.rs", true},
      {(root_ / "src/out_link.rs").string(), "src/out_link.rs", false},
      {(scratch_ / "outside.txt").string(), (scratch_ / "outside.txt").string(), false},
      {(root_ / "src/../../outside.txt").string(), "src/../../outside.txt", false},
      {(root_ / "src/binary.rs").string(), "src/binary.rs", false},
  };
  for (const Case& c : cases) {
    focus({{c.focus_path, 100}});
    const std::string body = stream();
    EXPECT_NE(body.find("### 📁 Focal File: `" + c.heading + "`\n"), std::string::npos)
        << c.focus_path << "\n"
        << body;
    EXPECT_EQ(body.find("let inside = 1;") != std::string::npos, c.text_shown) << c.focus_path;
    EXPECT_EQ(body.find("outside secret"), std::string::npos) << c.focus_path;
    EXPECT_NE(body.find("#### 🧩 Adjacent Structural Context\n"), std::string::npos)
        << c.focus_path;
  }

  // A path with a NUL inside names no file, whatever the part before it names.
  focus({{(root_ / "src/inside.rs").string() + std::string("\0x", 2), 100}});
  EXPECT_EQ(stream(), kTitle);
}

TEST_F(StreamTest, FailuresEndTheBuilder) {
  const fs::path main_rs = write("src/main.rs", "fn main() {}\n");
  focus({{main_rs.string(), 100}});
  // An index that exists but is no database file.
  fs::create_directories(paths::local_index_path(root_));
  EXPECT_EQ(testing::error_of([&] { stream(); }).rfind("Cannot open local DB: ", 0), 0u);

  fs::remove(manifest::manifest_path(root_));
  EXPECT_EQ(testing::error_of([&] { stream(); }).rfind("Failed to read manifest at: ", 0), 0u);
}

}  // namespace
}  // namespace korvel
