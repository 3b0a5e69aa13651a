#include "core/registry/graph.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/style.hpp"
#include "support/folders.hpp"
#include "support/scratch.hpp"

namespace korvel {
namespace {

using graph::GraphNode;
using testing::ScratchDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 2026-03-10T12:00:00Z
const SystemTime kNow = SystemTime(std::chrono::sys_days(std::chrono::year(2026) / 3 / 10)) + 12h;

class GraphTest : public ::testing::Test {
 protected:
  GraphTest() : colour_was_(style::enabled()) { style::set_enabled(false); }
  ~GraphTest() override { style::set_enabled(colour_was_); }

  // A LOW node named after its id, accessed 30 seconds before kNow.
  void add(const std::string& id, std::string name = "") {
    nodes_[id] = GraphNode{id, name.empty() ? id : name, "/w/" + id, "rust", "LOW", kNow - 30s};
  }
  void arc(const std::string& parent, const std::string& child) {
    children_[parent].push_back(child);
  }

  std::string render(const std::string& id) {
    std::vector<bool> flags;
    std::string text =
        graph::render_tree(nodes_.at(id), nodes_, children_, 0, visited_, flags, kNow);
    EXPECT_TRUE(flags.empty());
    return text;
  }

  std::map<std::string, GraphNode> nodes_;
  std::map<std::string, std::vector<std::string>> children_;
  std::set<std::string> visited_;
  bool colour_was_;
};

TEST_F(GraphTest, LoneWorkspaceIsOneLine) {
  add("core");
  EXPECT_EQ(render("core"), "core (rust | just now)\n");
  EXPECT_EQ(visited_, std::set<std::string>{"core"});
}

TEST_F(GraphTest, ChildrenByNameStableAndUnknownIdsDropped) {
  add("root");
  add("b", "beta");
  add("a", "alpha");
  add("a2", "alpha");
  arc("root", "b");
  arc("root", "ghost");
  arc("root", "a");
  arc("root", "a2");
  nodes_["a2"].language = "go";
  EXPECT_EQ(render("root"),
            "root (rust | just now)\n"
            "├── alpha (rust | just now)\n"
            "├── alpha (go | just now)\n"
            "├── beta (rust | just now)\n");
}

TEST_F(GraphTest, EachWorkspacePrintedOncePerRun) {
  // shared is a child of both p1 and p2; p1 and p2 also form a cycle with c.
  add("p1");
  add("p2");
  add("shared");
  add("c");
  arc("p1", "shared");
  arc("p2", "shared");
  arc("p1", "c");
  arc("c", "p1");
  EXPECT_EQ(render("p1"),
            "p1 (rust | just now)\n"
            "├── c (rust | just now)\n"
            "├── shared (rust | just now)\n");
  EXPECT_EQ(render("p2"), "p2 (rust | just now)\n");
  EXPECT_EQ(render("c"), "");
}

TEST_F(GraphTest, AgeTexts) {
  const struct {
    std::chrono::nanoseconds age;
    const char* text;
  } cases[] = {
      {-5min, "just now"},      {0s, "just now"},
      {30s, "just now"},        {59s + 999ms, "just now"},
      {1min, "1m ago"},         {5min, "5m ago"},
      {59min + 59s, "59m ago"}, {1h, "1h ago"},
      {72h, "72h ago"},         {std::chrono::days(400), "9600h ago"},
  };
  for (const auto& c : cases) {
    nodes_.clear();
    visited_.clear();
    add("x");
    nodes_["x"].last_accessed = kNow - c.age;
    EXPECT_EQ(render("x"), std::string("x (rust | ") + c.text + ")\n") << c.text;
  }
  nodes_["x"].last_accessed = SystemTime::min();
  visited_.clear();
  EXPECT_NO_THROW(render("x"));
}

TEST_F(GraphTest, PrefixCarriesBarOnlyUnderAMiddleChild) {
  add("root");
  add("a");
  add("a1");
  add("b");
  add("b1");
  add("b2");
  add("b2x");
  arc("root", "a");
  arc("root", "b");
  arc("a", "a1");
  arc("b", "b1");
  arc("b", "b2");
  arc("b2", "b2x");
  EXPECT_EQ(render("root"),
            "root (rust | just now)\n"
            "├── a (rust | just now)\n"
            "│   ├── a1 (rust | just now)\n"
            "├── b (rust | just now)\n"
            "    ├── b1 (rust | just now)\n"
            "    ├── b2 (rust | just now)\n"
            "        ├── b2x (rust | just now)\n");

  // A subtree drawn at depth 2 under ancestors whose flags the caller gives.
  visited_.clear();
  std::vector<bool> flags{true, false};
  EXPECT_EQ(graph::render_tree(nodes_.at("a1"), nodes_, children_, 2, visited_, flags, kNow),
            "│   ├── a1 (rust | just now)\n");
  EXPECT_EQ(flags, (std::vector<bool>{true, false}));
}

TEST_F(GraphTest, ImpactStyles) {
  style::set_enabled(true);
  const struct {
    const char* impact;
    std::chrono::hours age;
    std::string name_part;
  } cases[] = {
      {"HIGH", 100h, "\x1b[1;36mx [ACTIVE FOCUS]\x1b[0m"},
      {"MEDIUM", 100h, "\x1b[1;33mx\x1b[0m"},
      {"LOW", 47h, "\x1b[37mx\x1b[0m"},
      {"LOW", 48h, "\x1b[37mx\x1b[0m"},
      {"LOW", 49h, "\x1b[2mx\x1b[0m"},
      {"high", 1h, "\x1b[37mx\x1b[0m"},
  };
  for (const auto& c : cases) {
    nodes_.clear();
    visited_.clear();
    add("x");
    nodes_["x"].impact = c.impact;
    nodes_["x"].last_accessed = kNow - c.age;
    EXPECT_EQ(render("x"),
              c.name_part + " \x1b[2m(rust | " + std::to_string(c.age.count()) + "h ago)\x1b[0m\n")
        << c.impact << " " << c.age.count();
  }
}

class GraphDatabaseTest : public ::testing::Test {
 protected:
  ScratchDir scratch_;
  platform::UserFolders folders_ = testing::folders_at(scratch_.path());
  fs::path path_ = scratch_ / ".korvel" / "global_index.sqlite";
};

TEST_F(GraphDatabaseTest, MissingRegistryIsNotCreated) {
  try {
    graph::open_global_database(folders_);
    ADD_FAILURE() << "no error";
  } catch (const ContextError& error) {
    EXPECT_EQ(error.chain(), (std::vector<std::string>{"Failed to open global database",
                                                       "unable to open database file"}));
  }
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_FALSE(fs::exists(path_.parent_path()));
}

TEST_F(GraphDatabaseTest, ExistingRegistryOpensWithoutSchema) {
  fs::create_directories(path_.parent_path());
  {
    auto db = sqlite::Database::open(path_, {.create_if_missing = true});
    db.exec("CREATE TABLE projects (id TEXT)");
  }
  auto db = graph::open_global_database(folders_);
  auto statement = db.prepare("SELECT name FROM sqlite_master");
  std::vector<std::string> names;
  while (statement.step()) names.push_back(statement.column_text(0));
  EXPECT_EQ(names, std::vector<std::string>{"projects"});
}

}  // namespace
}  // namespace korvel
