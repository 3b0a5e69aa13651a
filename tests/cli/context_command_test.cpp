// The `context` and `restore` commands, run in-process through their rows.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/style.hpp"
#include "base/text.hpp"
#include "cli/banner.hpp"
#include "core/documents/session_context.hpp"
#include "core/paths/paths.hpp"
#include "core/project/manifest.hpp"
#include "core/registry/project_manager.hpp"
#include "support/folders.hpp"
#include "support/run_arm.hpp"
#include "support/scratch.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScratchDir;

const std::string kRule = [] {
  std::string rule;
  for (int i = 0; i < 54; ++i) rule += "═";
  return rule;
}();

std::string wrapped(const std::string& document) {
  return "<!-- KORVEL_CONTEXT_START -->\n" + document + "\n<!-- KORVEL_CONTEXT_END -->";
}

// Projects live under work/, the user's home under home/, so the home's own .korvel folder is
// never taken for a project.
class ContextCommandTest : public ::testing::Test {
 protected:
  ContextCommandTest() : colour_was_(style::enabled()) {
    style::set_enabled(false);
    banner_ = cli::banner_text();
    fs::create_directories(home());
    fs::create_directories(work() / "none");
  }
  ~ContextCommandTest() override { style::set_enabled(colour_was_); }

  fs::path home() const { return scratch_ / "home"; }
  fs::path work() const { return scratch_ / "work"; }
  platform::UserFolders folders() const { return testing::folders_at(home()); }

  fs::path make_project(const std::string& name, bool registered = true) {
    const fs::path root = work() / name;
    fs::create_directories(paths::korvel_dir(root));
    fs::create_directories(root / "src" / "deep");
    const auto manifest = manifest::new_manifest(name, root, "rust");
    manifest::save(manifest, root);
    if (registered) project_manager::register_project(folders(), Settings{}, manifest);
    return root;
  }

  testing::RunResult run(const std::vector<std::string>& args, const fs::path& cwd,
                         bool color = false) const {
    return testing::run_arm(args, {.cwd = cwd, .home = home(), .color = color});
  }

  // Standard output after the banner, which every run prints first.
  std::string after_banner(const testing::RunResult& result) const {
    EXPECT_EQ(result.out.rfind(banner_, 0), 0u) << result.out;
    return result.out.substr(std::min(banner_.size(), result.out.size()));
  }

  std::vector<std::string> files_in(const fs::path& folder) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
      names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  ScratchDir scratch_;
  bool colour_was_;
  std::string banner_;
};

// Standard output holds the document alone (`context -e - > ctx.md`); the banner goes to
// standard error.
TEST_F(ContextCommandTest, ExportDashPrintsOnlyTheWrappedDocumentOfTheNewSessionContext) {
  const fs::path root = make_project("alpha");
  const auto result = run({"context", "-e", "-"}, root / "src" / "deep");
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, banner_);
  const std::string document = read_file(session_context::session_context_path(root));
  EXPECT_NE(document.find("**Project:** alpha"), std::string::npos) << document;
  EXPECT_EQ(result.out, wrapped(document) + "\n");
}

TEST_F(ContextCommandTest, ExportToFileWritesWrappedTextWithoutFinalLineBreak) {
  const fs::path root = make_project("alpha");
  // Only the exact text "-" means standard output; "- " is a file name.
  for (const std::string name : {"out.md", "- "}) {
    const auto result = run({"context", "--export=" + name}, root);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(after_banner(result), "\n✓  Context exported to " + name + "\n\n");
    const std::string document = read_file(session_context::session_context_path(root));
    EXPECT_EQ(read_file(root / name), wrapped(document)) << name;
    EXPECT_EQ(document.find("KORVEL_CONTEXT_START"), std::string::npos);
  }
  // No temporary file is left beside the targets.
  EXPECT_EQ(files_in(root), (std::vector<std::string>{"- ", ".korvel", "out.md", "src"}));
}

TEST_F(ContextCommandTest, WithoutExportShowsTheBoxedBareDocument) {
  const fs::path root = make_project("alpha");
  const auto result = run({"context"}, root);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const std::string document = read_file(session_context::session_context_path(root));
  const std::string shown = after_banner(result);
  EXPECT_EQ(shown, "\n╔" + kRule + "╗\n║      KORVEL — COPY BELOW FOR YOUR AI AGENT          ║\n╚" +
                       kRule + "╝\n\n" + document + "\n\n" + kRule + "\n\n");
  const auto lines = text::lines(shown);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(text::char_count(lines[1]), 56u);
  EXPECT_EQ(text::char_count(lines[2]), 55u);
  EXPECT_EQ(text::char_count(lines[3]), 56u);
}

TEST_F(ContextCommandTest, ColouredFrameLinesAreBrightCyan) {
  const fs::path root = make_project("alpha");
  const auto result = run({"context"}, root, /*color=*/true);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.out.find("\n\x1b[96m╔" + kRule + "╗\x1b[0m\n\x1b[96m║      KORVEL"),
            std::string::npos);
  EXPECT_NE(result.out.find("\n\n\x1b[96m" + kRule + "\x1b[0m\n\n"), std::string::npos);
}

TEST_F(ContextCommandTest, IncludeAliasesAreCompiledInCommandLineOrder) {
  const fs::path root = make_project("alpha");
  for (const auto& [first, second] : {std::pair{"zeta", "beta"}, std::pair{"beta", "zeta"}}) {
    const auto result = run({"context", "-e", "-", "--include", first, "--include", second}, root);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const std::string& out = result.out;
    const auto at_first = out.find(std::string("Alias `") + first + "`");
    const auto at_second = out.find(std::string("Alias `") + second + "`");
    ASSERT_NE(at_first, std::string::npos) << out;
    ASSERT_NE(at_second, std::string::npos) << out;
    EXPECT_LT(at_first, at_second);
  }
}

// The export file's error names the path as the user gave it; the session document's own error
// stays the bare I/O error.
TEST_F(ContextCommandTest, FailedWritesEndWithTheIoErrorUnderTheExportPath) {
  const fs::path root = make_project("alpha");

  for (const std::string path : {"missing/out.md", "/nonexistent/d/x.md"}) {
    const auto missing = run({"context", "-e", path}, root);
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.err, "Error: Failed to export context to " + path +
                               "\n\nCaused by:\n    No such file or directory (os error 2)\n");
    EXPECT_EQ(after_banner(missing), "");
  }
  EXPECT_FALSE(fs::exists(root / "missing"));
  EXPECT_TRUE(fs::exists(session_context::session_context_path(root)));

  // The session context cannot be replaced: nothing is exported and nothing printed.
  fs::remove(session_context::session_context_path(root));
  fs::create_directories(session_context::session_context_path(root) / "blocker");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"context", "-e", "out.md"}, {"context"}}) {
    const auto blocked = run(args, root);
    EXPECT_EQ(blocked.exit_code, 1) << args.back();
    EXPECT_EQ(blocked.err, "Error: Is a directory (os error 21)\n") << args.back();
    EXPECT_EQ(after_banner(blocked), "") << args.back();
  }
  const auto blocked_dash = run({"context", "-e", "-"}, root);
  EXPECT_EQ(blocked_dash.exit_code, 1);
  EXPECT_EQ(blocked_dash.err, banner_ + "Error: Is a directory (os error 21)\n");
  EXPECT_EQ(blocked_dash.out, "");
  EXPECT_FALSE(fs::exists(root / "out.md"));
  EXPECT_EQ(files_in(paths::korvel_dir(root)),
            (std::vector<std::string>{"korvel_manifest.json", "korvel_manifest.lock",
                                      "session_context.md"}));
}

// A device node the user names is written into, never replaced by a file: one like /dev/null
// takes the document, one like /dev/full fails with the device's error (root makes the nodes).
TEST_F(ContextCommandTest, ExportIntoADeviceWritesIntoItOrReportsItsError) {
  if (::geteuid() != 0) GTEST_SKIP() << "making device nodes needs root";
  const fs::path root = make_project("alpha");
  ASSERT_EQ(::mknod((root / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  ASSERT_EQ(::mknod((root / "full").c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);
  const auto into_null = run({"context", "-e", "null"}, root);
  EXPECT_EQ(into_null.exit_code, 0) << into_null.err;
  EXPECT_EQ(after_banner(into_null), "\n✓  Context exported to null\n\n");
  const auto into_full = run({"context", "-e", "full"}, root);
  EXPECT_EQ(into_full.exit_code, 1);
  EXPECT_EQ(into_full.err,
            "Error: Failed to export context to full\n\nCaused by:\n"
            "    No space left on device (os error 28)\n");
  EXPECT_EQ(after_banner(into_full), "");
  EXPECT_EQ(fs::symlink_status(root / "null").type(), fs::file_type::character);
  EXPECT_EQ(fs::symlink_status(root / "full").type(), fs::file_type::character);
  EXPECT_EQ(files_in(root), (std::vector<std::string>{".korvel", "full", "null", "src"}));
}

TEST_F(ContextCommandTest, OutsideAnyProjectFailsWithTheRegistryMessage) {
  const auto result = run({"context"}, work() / "none");
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(
      result.err.rfind("Error: No Korvel project detected in current directory or parents.", 0), 0u)
      << result.err;
  EXPECT_EQ(after_banner(result), "");
}

class RestoreCommandTest : public ContextCommandTest {
 protected:
  std::string expected_restore(const fs::path& root) const {
    const auto manifest = manifest::parse(read_file(manifest::manifest_path(root)));
    return "\n◈ Restoring project context from:\n  " + root.string() + "\n\n" +
           session_context::restore_summary_text(root, manifest,
                                                 session_context::gather_facts(root));
  }
};

TEST_F(RestoreCommandTest, RestoresTheProjectOfTheCurrentDirectoryAndRegistersIt) {
  const fs::path root = make_project("gamma", /*registered=*/false);
  const auto result = run({"restore"}, root / "src" / "deep");
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(after_banner(result), expected_restore(root));
  EXPECT_EQ(project_manager::resolve_alias_root_path(folders(), "gamma"), root.string());
  EXPECT_TRUE(fs::exists(session_context::session_context_path(root)));
}

TEST_F(RestoreCommandTest, FromFolderWinsOverTheCurrentDirectory) {
  const fs::path a = make_project("a");
  const fs::path b = make_project("b");
  struct Case {
    fs::path from;
    fs::path restored;
  };
  const std::vector<Case> cases = {
      {a / "src" / "deep", a},
      {work() / "none", b},
  };
  for (const Case& c : cases) {
    const auto result = run({"restore", "--from", c.from.string()}, b / "src");
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(after_banner(result), expected_restore(c.restored)) << c.from;
  }

  // Relative --from is taken from the current directory.
  const auto relative = run({"restore", "-f", "../../a/src"}, b / "src");
  EXPECT_EQ(relative.exit_code, 0) << relative.err;
  EXPECT_EQ(after_banner(relative), expected_restore(a));

  const auto neither = run({"restore", "--from", (work() / "none").string()}, work() / "none");
  EXPECT_EQ(neither.exit_code, 1);
  EXPECT_EQ(
      neither.err.rfind("Error: No Korvel project detected in current directory or parents.", 0),
      0u)
      << neither.err;
  EXPECT_EQ(after_banner(neither), "");
}

// A --from that names nothing fails naming it, before any project is restored.
TEST_F(RestoreCommandTest, FromAFolderThatDoesNotExistFailsNamingIt) {
  const fs::path a = make_project("a");
  make_project("b");
  testing::write_file(a / "file.txt", "");
  struct Case {
    std::string from;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {(a / "src" / "not-there").string(), "No such file or directory (os error 2)"},
      {"../not-there", "No such file or directory (os error 2)"},
      {(a / "file.txt" / "below").string(), "Not a directory (os error 20)"},
  };
  for (const Case& c : cases) {
    const auto result = run({"restore", "--from", c.from}, work() / "b");
    EXPECT_EQ(result.exit_code, 1) << c.from;
    EXPECT_EQ(result.err,
              "Error: Cannot restore from " + c.from + "\n\nCaused by:\n    " + c.cause + "\n");
    EXPECT_EQ(after_banner(result), "") << c.from;
  }
  EXPECT_FALSE(fs::exists(session_context::session_context_path(work() / "b")));
}

TEST_F(RestoreCommandTest, MissingManifestFailsWithItsCause) {
  const fs::path root = work() / "bare";
  fs::create_directories(paths::korvel_dir(root));
  const auto result = run({"restore"}, root);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err,
            "Error: Failed to load manifest during restore\n\nCaused by:\n"
            "    0: Failed to read manifest at: " +
                manifest::manifest_path(root).string() +
                "\n    1: No such file or directory (os error 2)\n");
  EXPECT_EQ(after_banner(result),
            "\n◈ Restoring project context from:\n  " + root.string() + "\n\n");
  EXPECT_FALSE(fs::exists(session_context::session_context_path(root)));
}

}  // namespace
}  // namespace korvel
