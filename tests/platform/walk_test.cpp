#include "platform/walk.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "support/folders.hpp"
#include "support/scratch.hpp"

namespace korvel::platform {
namespace {

using testing::ScopedEnv;
using testing::ScratchDir;
using testing::write_file;
using Verdict = IgnoreRules::Verdict;

struct PatternCase {
  const char* rules;
  const char* path;
  bool is_dir;
  Verdict expected;
};

TEST(WalkIgnoreRules, GitignorePatternTable) {
  const PatternCase cases[] = {
      // Names without "/" match at any depth.
      {"foo", "foo", false, Verdict::Ignore},
      {"foo", "a/b/foo", true, Verdict::Ignore},
      {"foo", "foobar", false, Verdict::None},
      {"foo", "foo/bar", false, Verdict::None},
      // Trailing "/" matches folders only.
      {"foo/", "a/foo", true, Verdict::Ignore},
      {"foo/", "a/foo", false, Verdict::None},
      {"doc/frotz/", "doc/frotz", true, Verdict::Ignore},
      {"doc/frotz/", "a/doc/frotz", true, Verdict::None},
      // A leading or inner "/" anchors to the ignore file's folder.
      {"/foo", "foo", false, Verdict::Ignore},
      {"/foo", "a/foo", false, Verdict::None},
      {"a/b", "a/b", false, Verdict::Ignore},
      {"a/b", "x/a/b", false, Verdict::None},
      // "*", "?" and classes never match "/".
      {"*.py", "x/y.py", false, Verdict::Ignore},
      {"*.py", ".py", false, Verdict::Ignore},
      {"*.py", "a.pyc", false, Verdict::None},
      {"/*.py", "a.py", false, Verdict::Ignore},
      {"/*.py", "d/a.py", false, Verdict::None},
      {"a/*.py", "a/b/c.py", false, Verdict::None},
      {"a/*/c", "a/b/c", false, Verdict::Ignore},
      {"foo*", "foobar", false, Verdict::Ignore},
      {"a/foo*", "a/foo/x", false, Verdict::None},
      {"f*o*r", "foobar", false, Verdict::Ignore},
      {"f*o*r", "foobaz", false, Verdict::None},
      {"?.txt", "a.txt", false, Verdict::Ignore},
      {"?.txt", "ab.txt", false, Verdict::None},
      {"x/a?b", "x/a/b", false, Verdict::None},
      {"[abc].c", "b.c", false, Verdict::Ignore},
      {"[!abc].c", "b.c", false, Verdict::None},
      {"[^abc].c", "d.c", false, Verdict::Ignore},
      {"[a-c]x", "bx", false, Verdict::Ignore},
      {"[a-c]x", "dx", false, Verdict::None},
      {"[[:digit:]]*", "1abc", false, Verdict::Ignore},
      {"[[:digit:]]*", "abc", false, Verdict::None},
      {"[]]", "]", false, Verdict::Ignore},
      {"d/x[!a]y", "d/x/y", false, Verdict::None},
      // "**" leading, trailing, inner, alone and as a plain star.
      {"**/foo", "foo", false, Verdict::Ignore},
      {"**/foo", "a/b/foo", false, Verdict::Ignore},
      {"**/foo/bar", "x/foo/bar", false, Verdict::Ignore},
      {"abc/**", "abc/x/y", false, Verdict::Ignore},
      {"abc/**", "abc", true, Verdict::None},
      {"a/**/b", "a/b", false, Verdict::Ignore},
      {"a/**/b", "a/x/y/b", false, Verdict::Ignore},
      {"a/**/b", "a/xb", false, Verdict::None},
      {"**", "any/thing", false, Verdict::Ignore},
      {"a**b", "axxb", false, Verdict::Ignore},
      {"x/a**b", "x/a/b", false, Verdict::None},
      // Comments, blanks, escapes and trailing spaces.
      {"#foo", "#foo", false, Verdict::None},
      {"\\#foo", "#foo", false, Verdict::Ignore},
      {"\\!foo", "!foo", false, Verdict::Ignore},
      {"\n\n   \n", "a", false, Verdict::None},
      {"foo   ", "foo", false, Verdict::Ignore},
      {"foo\\ ", "foo ", false, Verdict::Ignore},
      {"foo\\ ", "foo", false, Verdict::None},
      {"a\\*b", "a*b", false, Verdict::Ignore},
      {"a\\*b", "axb", false, Verdict::None},
      {"foo\r\nbar\r\n", "bar", false, Verdict::Ignore},
      // Invalid patterns are dropped; the rest of the file still applies.
      {"[abc\nok", "[abc", false, Verdict::None},
      {"[abc\nok", "ok", false, Verdict::Ignore},
      // Negation, and the last matching rule wins.
      {"*.log\n!keep.log", "keep.log", false, Verdict::Keep},
      {"*.log\n!keep.log", "x.log", false, Verdict::Ignore},
      {"!keep.log\n*.log", "keep.log", false, Verdict::Ignore},
      {"!", "!", false, Verdict::None},
  };
  for (const PatternCase& c : cases) {
    EXPECT_EQ(IgnoreRules::parse(c.rules).match(c.path, c.is_dir), c.expected)
        << "rules \"" << c.rules << "\" path \"" << c.path << "\" dir " << c.is_dir;
  }
}

// Every entry walk yields below `root` as "relative/path" with "/" appended for folders.
std::vector<std::string> walked(const fs::path& root, const UserFolders& folders) {
  std::vector<std::string> out;
  walk(root, folders, [&](const WalkEntry& entry) {
    std::string text = entry.path.lexically_relative(root).generic_string();
    if (entry.is_dir) text += "/";
    if (!entry.is_dir && !entry.is_file) text += " (special)";
    out.push_back(text);
  });
  return out;
}

// The folders of a scratch user: home <scratch>/home, configuration <scratch>/config.
UserFolders scratch_folders(const ScratchDir& scratch) {
  return {scratch / "home", scratch / "config", std::nullopt};
}

// Every ignore source in its place: `.ignore` outside a repository, `.gitignore` with
// negations at two depths, `info/exclude`, the global file, a nested repository, hidden entries
// and links. Returns the walk's root.
fs::path make_rules_fixture(const ScratchDir& scratch) {
  write_file(scratch / "config/git/ignore", "*.glob\n");
  const fs::path top = scratch / "top";

  write_file(top / ".hidden_file.py", "");
  write_file(top / ".hidden_dir/x.py", "");
  write_file(top / ".ignore", "*.bak\n");
  write_file(top / "notes.bak", "");
  // Not a repository: .gitignore and the global file do not apply, .ignore does.
  write_file(top / "outside/.gitignore", "skip.txt\n");
  write_file(top / "outside/skip.txt", "");
  write_file(top / "outside/a.glob", "");
  write_file(top / "outside/old.bak", "");

  const fs::path repo = top / "repo";
  write_file(repo / ".git/info/exclude", "excluded.txt\n");
  write_file(repo / ".git/HEAD", "ref: refs/heads/main\n");
  write_file(repo / ".gitignore", "build/\n!build/keep.py\n*.log\n!keep.log\n/rootonly.txt\n");
  for (const char* name : {"build/out.py", "build/keep.py", "keep.log", "x.log", "excluded.txt",
                           "a.glob", "rootonly.txt", "src/main.py", "src/rootonly.txt", "src/x.log",
                           "src/notes.bak", "nested/x.log", "nested/a.glob"}) {
    write_file(repo / name, "");
  }
  write_file(repo / "src/.gitignore", "!x.log\n");
  fs::create_directories(repo / "nested/.git");
  fs::create_symlink(repo / "src/main.py", repo / "src/link.py");
  fs::create_directory_symlink(repo / "build", repo / "src/linkdir");
  fs::create_symlink(scratch / "missing", repo / "src/dangling");
  return top;
}

TEST(WalkTree, AppliesEachIgnoreSourceWhereItBelongs) {
  ScratchDir scratch;
  const UserFolders folders = scratch_folders(scratch);
  const fs::path top = make_rules_fixture(scratch);

  const std::vector<std::string> expected = {
      "./",
      "outside/",
      "outside/a.glob",
      "outside/skip.txt",
      "repo/",
      "repo/keep.log",
      "repo/nested/",
      "repo/nested/x.log",  // a nested repository drops the outer .gitignore
      "repo/src/",
      "repo/src/main.py",
      "repo/src/rootonly.txt",  // "/rootonly.txt" is anchored to repo/
      "repo/src/x.log",         // the deeper negation wins
  };
  EXPECT_EQ(walked(top, folders), expected);
}

TEST(WalkTree, RulesAboveTheRootApplyWithinTheRepository) {
  ScratchDir scratch;
  const UserFolders folders = scratch_folders(scratch);
  const fs::path repo = scratch / "repo";
  fs::create_directories(repo / ".git");
  write_file(repo / ".gitignore", "/src/gen/\n*.o\n");
  write_file(repo / "src/gen/a.py", "");
  write_file(repo / "src/lib/gen/b.py", "");
  write_file(repo / "src/lib/c.o", "");
  write_file(repo / "src/lib/d.py", "");

  const std::vector<std::string> expected = {"./", "lib/", "lib/d.py", "lib/gen/", "lib/gen/b.py"};
  EXPECT_EQ(walked(repo / "src", folders), expected);
  // The same folder given with a trailing separator walks the same way.
  EXPECT_EQ(walked(fs::path((repo / "src").string() + "/"), folders).size(), expected.size());
}

TEST(WalkTree, HomeConfigIsTheGlobalFallbackAndSpecialRootsAreHandled) {
  ScratchDir scratch;
  const UserFolders folders = testing::folders_at(scratch / "home");
  write_file(scratch / "home/.config/git/ignore", "secret.txt\n");
  const fs::path repo = scratch / "repo";
  fs::create_directories(repo / ".git");
  write_file(repo / "secret.txt", "");
  write_file(repo / "plain.txt", "");
  EXPECT_EQ(walked(repo, folders), (std::vector<std::string>{"./", "plain.txt"}));

  // A file as the root yields just itself; a missing root yields nothing.
  EXPECT_EQ(walked(repo / "plain.txt", folders), (std::vector<std::string>{"."}));
  EXPECT_TRUE(walked(scratch / "missing", folders).empty());
}

TEST(WalkTree, TheFoldersPassedInFindTheGlobalExcludesFile) {
  ScratchDir scratch;
  // Stays: the environment names other folders; only the folders passed in may count.
  ScopedEnv xdg("XDG_CONFIG_HOME", (scratch / "env-config").string());
  ScopedEnv home("HOME", (scratch / "env-home").string());
  write_file(scratch / "env-config/git/ignore", "*.env\n");
  write_file(scratch / "config/git/ignore", "*.passed\n");
  write_file(scratch / "home/.gitconfig", "[core]\n\texcludesFile = ~/home-ignore\n");
  write_file(scratch / "home/home-ignore", "*.home\n");
  const fs::path repo = scratch / "repo";
  fs::create_directories(repo / ".git");
  for (const char* name : {"a.env", "a.passed", "a.home"}) write_file(repo / name, "");

  const auto walked_with = [&](const UserFolders& folders) {
    std::vector<std::string> out;
    walk(repo, folders, [&](const WalkEntry& entry) {
      out.push_back(entry.path.lexically_relative(repo).generic_string());
    });
    return out;
  };
  EXPECT_EQ(walked_with({std::nullopt, scratch / "config", std::nullopt}),
            (std::vector<std::string>{".", "a.env", "a.home"}));
  EXPECT_EQ(walked_with({scratch / "home", scratch / "config", std::nullopt}),
            (std::vector<std::string>{".", "a.env", "a.passed"}));
  EXPECT_EQ(walked_with({}), (std::vector<std::string>{".", "a.env", "a.home", "a.passed"}));
}

struct GitConfigCase {
  std::string xdg_config;   // $XDG_CONFIG_HOME/git/config
  std::string home_config;  // ~/.gitconfig
  std::vector<std::string> kept;
};

// Each candidate global file ignores its own extension; the walk shows which one git's config
// chose.
TEST(WalkTree, GlobalExcludesFileComesFromGitConfig) {
  ScratchDir scratch;
  const UserFolders folders = scratch_folders(scratch);
  write_file(scratch / "config/git/ignore", "*.xdg\n");
  write_file(scratch / "home/gex", "*.gex\n");
  write_file(scratch / "home/other", "*.other\n");
  write_file(scratch / "my ignores", "*.spaced\n");
  const fs::path repo = scratch / "repo";
  write_file(repo / ".rel-ignore", "*.rel\n");
  fs::create_directories(repo / ".git");
  for (const char* name : {"f.gex", "f.other", "f.rel", "f.spaced", "f.xdg"}) {
    write_file(repo / name, "");
  }
  const std::string spaced = (scratch / "my ignores").string();
  const std::vector<std::string> all = {"f.gex", "f.other", "f.rel", "f.spaced", "f.xdg"};
  const auto all_but = [&](const std::string& ignored) {
    std::vector<std::string> kept;
    for (const std::string& name : all) {
      if (name != ignored) kept.push_back(name);
    }
    return kept;
  };

  const GitConfigCase cases[] = {
      // Without the setting the XDG ignore file applies.
      {"", "", all_but("f.xdg")},
      {"", "[user]\n\tname = x\n[core]\n\tautocrlf = true\n# excludesFile = ~/gex\n",
       all_but("f.xdg")},
      {"", "[core \"sub\"]\n\texcludesFile = ~/gex\n[user]\nexcludesfile = ~/gex\n",
       all_but("f.xdg")},
      // The setting replaces the fallback; section and key names ignore case.
      {"", "[core]\n\texcludesFile = ~/gex\n", all_but("f.gex")},
      {"", "[CORE]\nEXCLUDESFILE=\"~/gex\" ; quoted, then a comment\n", all_but("f.gex")},
      {"", "[core] excludesfile = ~/g\\\nex\n", all_but("f.gex")},
      {"", "[core]\r\n  excludesfile = \"" + spaced + "\"  \r\n", all_but("f.spaced")},
      {"", "[core]\nexcludesfile = .rel-ignore\n", all_but("f.rel")},
      // The XDG config counts, and ~/.gitconfig, read after it, wins.
      {"[core]\nexcludesfile = ~/gex\n", "", all_but("f.gex")},
      {"[core]\nexcludesfile = ~/gex\n", "[core]\nexcludesfile = ~/other\n", all_but("f.other")},
      {"[core]\nexcludesfile = ~/gex\n", "[core]\nexcludesfile = ~/other\nexcludesfile = ~/gex\n",
       all_but("f.gex")},
      // An empty setting turns the global file off; a file git rejects sets nothing.
      {"", "[core]\nexcludesfile =\n", all},
      {"", "[core\nexcludesfile = ~/gex\n", all_but("f.xdg")},
      {"", "[core]\nexcludesfile = \"~/gex\n", all_but("f.xdg")},
      {"", "excludesfile = ~/gex\n", all_but("f.xdg")},
  };
  for (const GitConfigCase& c : cases) {
    write_file(scratch / "config/git/config", c.xdg_config);
    write_file(scratch / "home/.gitconfig", c.home_config);
    std::vector<std::string> expected = {"./"};
    expected.insert(expected.end(), c.kept.begin(), c.kept.end());
    EXPECT_EQ(walked(repo, folders), expected) << c.xdg_config << " / " << c.home_config;
  }
}

// The single-path judgement agrees with the walk on every entry of the fixture (hidden ones and
// those below ignored folders included), and a walk below a sub-folder visits exactly what the
// whole walk visits there.
TEST(WalkRulesTest, JudgesEachPathAsTheWalkDoesAndWalksBelowAFolderTheSame) {
  ScratchDir scratch;
  const UserFolders folders = scratch_folders(scratch);
  const fs::path top = fs::canonical(make_rules_fixture(scratch));

  std::set<fs::path> yielded;
  walk(top, folders, [&](const WalkEntry& entry) { yielded.insert(entry.path); });
  WalkRules rules(top, folders);
  std::size_t judged = 0;
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->is_symlink()) continue;  // never yielded, whatever their names
    EXPECT_EQ(rules.yields(it->path(), it->is_directory()), yielded.count(it->path()) == 1)
        << it->path();
    ++judged;
  }
  EXPECT_GT(judged, 30u);
  EXPECT_TRUE(rules.yields(top, true));
  EXPECT_FALSE(rules.yields(scratch / "elsewhere.py", false));
  EXPECT_FALSE(rules.yields(fs::path(top.string() + "x") / "a.py", false));
  // A path removed a moment ago is judged by its names: still kept, or still ignored.
  EXPECT_TRUE(rules.yields(top / "repo/src/gone/deep.py", false));
  EXPECT_FALSE(rules.yields(top / "repo/build/gone.py", false));

  for (const char* sub : {"repo", "repo/src", "outside", "repo/nested"}) {
    std::vector<fs::path> below;
    walk_below(top, top / sub, folders,
               [&](const WalkEntry& entry) { below.push_back(entry.path); });
    std::vector<fs::path> expected;
    for (const fs::path& path : yielded) {
      if (path.string().starts_with((top / sub).string() + "/")) expected.push_back(path);
    }
    std::sort(below.begin(), below.end());
    EXPECT_EQ(below, expected) << sub;
  }
  // Nothing below a folder the walk does not enter.
  for (const char* sub : {"repo/build", ".hidden_dir", "repo/src/linkdir", "missing", ".."}) {
    std::size_t visited = 0;
    walk_below(top, top / sub, folders, [&](const WalkEntry&) { ++visited; });
    EXPECT_EQ(visited, 0u) << sub;
  }
}

TEST(WalkRulesTest, ReloadReadsChangedIgnoreFiles) {
  ScratchDir scratch;
  const fs::path repo = fs::canonical(scratch.path()) / "repo";
  fs::create_directories(repo / ".git/info");
  write_file(repo / "src/a.py", "");
  WalkRules rules(repo, {});
  EXPECT_TRUE(rules.yields(repo / "src/a.py", false));
  write_file(repo / "src/.gitignore", "a.py\n");
  EXPECT_TRUE(rules.yields(repo / "src/a.py", false));  // read once, kept
  rules.reload();
  EXPECT_FALSE(rules.yields(repo / "src/a.py", false));

  const struct {
    const char* path;
    bool rules_file;
  } cases[] = {{"src/.gitignore", true},    {".ignore", true},           {".git", true},
               {".git/info/exclude", true}, {"src/info/exclude", false}, {"src/a.py", false},
               {"gitignore", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(WalkRules::is_rules_file(repo / c.path), c.rules_file) << c.path;
  }
}

}  // namespace
}  // namespace korvel::platform
