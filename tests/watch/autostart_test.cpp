#include "watch/autostart.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/settings.hpp"
#include "base/style.hpp"
#include "cli/banner.hpp"
#include "support/errors.hpp"
#include "platform/home.hpp"
#include "platform/process.hpp"
#include "support/run_arm.hpp"
#include "support/scratch.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

using testing::error_of;

mode_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

std::string exec_line(const std::string& text) {
  const std::size_t start = text.find("\nExec=");
  if (start == std::string::npos) return "(none)";
  return text.substr(start + 1, text.find('\n', start + 1) - start - 1);
}

TEST(AutostartEntryText, QuotesThePathByTheExecRules) {
  const std::string text =
      autostart::desktop_entry_text(autostart::build_entry("/opt/my apps/ai-korvel"));
  EXPECT_EQ(text,
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=AI-KORVEL\n"
            "Exec=\"/opt/my apps/ai-korvel\" tray --port 9090\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");

  struct Case {
    std::string path;
    std::string exec;
  };
  const std::vector<Case> cases = {
      {"/usr/bin/ai-korvel", "Exec=\"/usr/bin/ai-korvel\" tray --port 9090"},
      // Inside quotes `"`, `$`, `` ` `` and `\` take a backslash; the value level then doubles
      // every backslash, and `%` is doubled so it is no field code.
      {"/o/a\"b$c`d\\e%f", "Exec=\"/o/a\\\\\"b\\\\$c\\\\`d\\\\\\\\e%%f\" tray --port 9090"},
      {"/o/it's;(x)", "Exec=\"/o/it's;(x)\" tray --port 9090"},
      {"/o/tab\there\nline", "Exec=\"/o/tab\\there\\nline\" tray --port 9090"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exec_line(autostart::desktop_entry_text(autostart::build_entry(c.path))), c.exec)
        << c.path;
  }

  EXPECT_EQ(error_of([] { autostart::desktop_entry_text(autostart::build_entry("/o/bell\a")); }),
            "Cannot register a binary path with control characters: /o/bell\a");
}

class AutostartTest : public ::testing::Test {
 protected:
  AutostartTest() { fs::create_directories(scratch_ / "home"); }
  // The folders the front end resolves from HOME and XDG_CONFIG_HOME set to these.
  platform::UserFolders folders_with(Settings::Value xdg_config_home) const {
    return platform::resolve_user_folders(Settings{.home = (scratch_ / "home").string(),
                                                   .xdg_config_home = std::move(xdg_config_home)});
  }
  fs::path file() const { return scratch_ / "config" / "autostart" / "AI-KORVEL.desktop"; }
  autostart::AutostartEntry entry() const {
    return autostart::build_entry(autostart::current_exe_path());
  }

  ScratchDir scratch_;
  platform::UserFolders folders_ = folders_with((scratch_ / "config").string());
};

TEST_F(AutostartTest, EntryFileFollowsXdgConfigHome) {
  EXPECT_EQ(autostart::entry_file(entry(), folders_), file());
  for (const char* value : {"", "relative/config"}) {
    EXPECT_EQ(autostart::entry_file(entry(), folders_with(value)),
              scratch_ / "home" / ".config" / "autostart" / "AI-KORVEL.desktop")
        << value;
  }
  EXPECT_EQ(autostart::entry_file(entry(), folders_with(std::nullopt)),
            scratch_ / "home" / ".config" / "autostart" / "AI-KORVEL.desktop");
}

TEST_F(AutostartTest, EnableWritesOnceThenReportsAlreadyEnabled) {
  EXPECT_EQ(autostart::current_exe_path(), fs::read_symlink("/proc/self/exe").string());
  EXPECT_FALSE(autostart::is_enabled(entry(), folders_));
  EXPECT_TRUE(autostart::enable(folders_));
  EXPECT_EQ(testing::read_file(file()), autostart::desktop_entry_text(entry()));
  struct stat first {};
  ASSERT_EQ(::stat(file().c_str(), &first), 0);
  EXPECT_EQ(first.st_mode & 0777, 0644u & ~current_umask());
  EXPECT_TRUE(autostart::is_enabled(entry(), folders_));

  EXPECT_FALSE(autostart::enable(folders_));
  struct stat second {};
  ASSERT_EQ(::stat(file().c_str(), &second), 0);
  // Replacing goes through a rename, so an unchanged inode means nothing was written.
  EXPECT_EQ(second.st_ino, first.st_ino);
  EXPECT_EQ(second.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
  EXPECT_EQ(testing::read_file(file()), autostart::desktop_entry_text(entry()));
  EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()),
            1);
}

TEST_F(AutostartTest, EnabledStateReadsTheDesktopEntryGroup) {
  struct Case {
    std::string text;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {"[Desktop Entry]\nExec=/other/copy --flag\n", true},
      {"[Desktop Entry]\r\nType=Application\r\nExec = x\r\n", true},
      {"[Desktop Entry]\nExec=x\nHidden=false\nX-GNOME-Autostart-enabled=true\n", true},
      {"[Desktop Entry]\nExec=x\n[Desktop Action off]\nHidden=true\n", true},
      {"[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=false\nX-GNOME-Autostart-enabled=true\n",
       true},
      {"[Desktop Entry]\nExec=x\nHidden=true\n", false},
      {"[Desktop Entry]\nExec=x\n  Hidden = true  \n", false},
      {"[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=0\n", false},
      {"[Desktop Entry]\nType=Application\n#Exec=x\n", false},
      {"[Other]\nExec=x\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    testing::write_file(file(), c.text);
    EXPECT_EQ(autostart::is_enabled(entry(), folders_), c.enabled) << c.text;
  }
}

TEST_F(AutostartTest, EnableSwitchesASwitchedOffEntryBackOn) {
  for (const char* off : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
    testing::write_file(file(),
                        "[Desktop Entry]\nExec=/old/ai-korvel tray\n" + std::string(off) + "\n");
    EXPECT_TRUE(autostart::enable(folders_)) << off;
    EXPECT_EQ(testing::read_file(file()), autostart::desktop_entry_text(entry())) << off;
    EXPECT_TRUE(autostart::is_enabled(entry(), folders_)) << off;
  }
}

TEST_F(AutostartTest, DisableRemovesAnyEntryAndToleratesNone) {
  EXPECT_TRUE(autostart::enable(folders_));
  autostart::disable(folders_);
  EXPECT_FALSE(fs::exists(file()));
  testing::write_file(file(), "[Desktop Entry]\nExec=x\nHidden=true\n");
  autostart::disable(folders_);
  EXPECT_FALSE(fs::exists(file()));
  autostart::disable(folders_);
  fs::remove_all(scratch_ / "config");
  autostart::disable(folders_);
}

TEST_F(AutostartTest, UnreadableEntryIsAnErrorNotAnAbsentEntry) {
  const std::string refused = "Cannot read the start-at-log-on entry " + file().string() + " | ";
  fs::create_directories(file());
  EXPECT_EQ(error_of([&] { autostart::is_enabled(entry(), folders_); }),
            refused + "Not a regular file");
  EXPECT_EQ(error_of([&] { autostart::enable(folders_); }), refused + "Not a regular file");
  EXPECT_EQ(error_of([&] { autostart::disable(folders_); }), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(file()));

  // A FIFO in the entry's place is refused at once, not waited on for a writer, and kept.
  fs::remove(file());
  ASSERT_EQ(::mkfifo(file().c_str(), 0644), 0);
  EXPECT_EQ(error_of([&] { autostart::is_enabled(entry(), folders_); }),
            refused + "Not a regular file");
  EXPECT_EQ(error_of([&] { autostart::enable(folders_); }), refused + "Not a regular file");
  EXPECT_TRUE(fs::is_fifo(file()));

  // An entry too large to be a desktop entry is not read whole.
  fs::remove(file());
  testing::write_file(file(), std::string(64 * 1024 + 1, '#'));
  EXPECT_TRUE(error_of([&] { autostart::is_enabled(entry(), folders_); }).starts_with(refused))
      << error_of([&] { autostart::is_enabled(entry(), folders_); });
}

TEST_F(AutostartTest, TheFoldersPassedInDecideWhereTheEntryLives) {
  const platform::UserFolders folders{scratch_ / "home", scratch_ / "other", std::nullopt};
  const fs::path other = scratch_ / "other" / "autostart" / "AI-KORVEL.desktop";
  EXPECT_EQ(autostart::entry_file(entry(), folders), other);
  EXPECT_TRUE(autostart::enable(folders));
  EXPECT_TRUE(autostart::is_enabled(entry(), folders));
  EXPECT_FALSE(autostart::is_enabled(entry(), folders_));
  EXPECT_FALSE(fs::exists(file()));
  autostart::disable(folders);
  EXPECT_FALSE(fs::exists(other));

  const platform::UserFolders none;
  EXPECT_EQ(error_of([&] { autostart::enable(none); }), "Cannot determine home directory");
  EXPECT_EQ(error_of([&] { autostart::disable(none); }), "Cannot determine home directory");
}

// The command in-process through its row; tests/e2e runs it through the built executable.
class AutostartCommand : public ::testing::Test {
 protected:
  AutostartCommand() : colour_was_(style::enabled()) {
    style::set_enabled(false);
    banner_ = cli::banner_text();
    fs::create_directories(scratch_ / "home");
  }
  ~AutostartCommand() override { style::set_enabled(colour_was_); }

  testing::RunResult run(const std::vector<std::string>& args) const {
    return testing::run_arm(
        args, {.cwd = scratch_.path(), .home = scratch_ / "home", .config = scratch_ / "config"});
  }
  fs::path file() const { return scratch_ / "config" / "autostart" / "AI-KORVEL.desktop"; }

  ScratchDir scratch_;
  bool colour_was_;
  std::string banner_;
};

TEST_F(AutostartCommand, AddsReportsAndRemoves) {
  struct Step {
    std::vector<std::string> args;
    std::string line;
    bool file_after;
  };
  const std::vector<Step> steps = {
      {{"autostart"}, "  ✅ AI-KORVEL Vudi Zorovado added to OS startup.\n", true},
      {{"autostart"}, "  ℹ️ Already registered in OS startup.\n", true},
      {{"autostart", "--remove"}, "  ✅ AI-KORVEL removed from OS startup.\n", false},
      {{"autostart", "--remove"}, "  ✅ AI-KORVEL removed from OS startup.\n", false},
  };
  for (const Step& step : steps) {
    const auto result = run(step.args);
    EXPECT_EQ(result.exit_code, 0) << step.line;
    EXPECT_EQ(result.err, "") << step.line;
    EXPECT_EQ(result.out, banner_ + step.line);
    EXPECT_EQ(fs::exists(file()), step.file_after) << step.line;
    if (step.args.size() == 1) {
      // In-process the running executable is the test binary.
      EXPECT_EQ(testing::read_file(file()), autostart::desktop_entry_text(autostart::build_entry(
                                                fs::canonical(*platform::current_exe()).string())));
    }
  }
}

TEST_F(AutostartCommand, FailuresArePrintedAndStillExitZero) {
  fs::create_directories(file());
  const auto add = run({"autostart"});
  EXPECT_EQ(add.exit_code, 0);
  EXPECT_EQ(add.out, banner_ +
                         "  ✗ Failed to register auto-start: Cannot read the start-at-log-on "
                         "entry " +
                         file().string() + ": Not a regular file\n");
  const auto remove = run({"autostart", "--remove"});
  EXPECT_EQ(remove.exit_code, 0);
  EXPECT_EQ(remove.out,
            banner_ + "  ✗ Failed to remove auto-start: Is a directory (os error 21)\n");

  // A folder that cannot be created shows the context and its OS cause on one line.
  fs::remove_all(scratch_ / "config");
  testing::write_file(scratch_ / "config", "not a folder");
  const auto blocked = run({"autostart"});
  EXPECT_EQ(blocked.exit_code, 0);
  EXPECT_EQ(blocked.out,
            banner_ + "  ✗ Failed to register auto-start: Failed to create directory: " +
                (scratch_ / "config" / "autostart").string() + ": Not a directory (os error 20)\n");
}

}  // namespace
}  // namespace korvel
