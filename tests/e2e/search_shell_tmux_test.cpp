// The interactive search shell in a real terminal: the binary runs in a detached tmux pane on a
// private server, keys are typed into it, and the screen is read back. tmux is required: a
// machine without it fails this test rather than skipping it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/index/local_index.hpp"
#include "core/index/parser.hpp"
#include "core/paths/paths.hpp"
#include "core/project/manifest.hpp"
#include "platform/process.hpp"
#include "support/index_rows.hpp"
#include "support/scratch.hpp"
#include "support/wait.hpp"

extern char** environ;

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<fs::path> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  const std::string entries = path ? path : "";
  std::size_t begin = 0;
  while (begin <= entries.size()) {
    std::size_t end = entries.find(':', begin);
    if (end == std::string::npos) end = entries.size();
    const fs::path folder = entries.substr(begin, end - begin);
    if (!folder.empty() && access((folder / name).c_str(), X_OK) == 0) return folder / name;
    begin = end + 1;
  }
  return std::nullopt;
}

// One private tmux server (its own socket name, no user configuration), killed on every path.
class TmuxServer {
 public:
  TmuxServer() {
    std::random_device random;
    socket_ = "korvel-test-" + std::to_string(getpid()) + "-" + std::to_string(random());
    for (char** entry = environ; *entry; ++entry) {
      const std::string text = *entry;
      // A test run inside tmux must not talk to the user's server.
      if (text.rfind("TMUX=", 0) == 0 || text.rfind("TMUX_PANE=", 0) == 0) continue;
      if (text.rfind("TERM=", 0) == 0) continue;
      env_.push_back(text);
    }
    env_.push_back("TERM=xterm-256color");
  }
  ~TmuxServer() { run({"kill-server"}); }
  TmuxServer(const TmuxServer&) = delete;
  TmuxServer& operator=(const TmuxServer&) = delete;

  platform::RunResult run(std::vector<std::string> args) const {
    args.insert(args.begin(), {"tmux", "-f", "/dev/null", "-L", socket_});
    return platform::run_process(args, {.cwd = {}, .env = env_, .input = {}, .time_out = 30s});
  }

  // Output of `display-message -p FORMAT` for the session's pane.
  std::string format(const std::string& session, const std::string& text) const {
    auto result = run({"display-message", "-p", "-t", session, text});
    while (!result.out.empty() && result.out.back() == '\n') result.out.pop_back();
    return result.out;
  }

  std::string screen(const std::string& session) const {
    return run({"capture-pane", "-p", "-J", "-S", "-", "-t", session}).out;
  }

 private:
  std::string socket_;
  std::vector<std::string> env_;
};

// Whether `done` holds within a minute (a loaded machine can be slow to draw).
bool eventually(const std::function<bool()>& done) { return testing::eventually(done, 60s, 50ms); }

// How many times `piece` stands on the screen.
std::size_t count_of(const std::string& screen, const std::string& piece) {
  std::size_t count = 0;
  for (std::size_t at = screen.find(piece); at != std::string::npos;
       at = screen.find(piece, at + piece.size()))
    ++count;
  return count;
}

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

TEST(SearchShellTmux, QueryHelpAndQuitInARealTerminal) {
  ASSERT_TRUE(find_on_path("tmux").has_value())
      << "tmux is required for this test: install it (it belongs in scripts/setup's packages)";

  testing::ScratchDir scratch;
  const fs::path home = scratch.path() / "home";
  const fs::path root = scratch.path() / "proj";
  fs::create_directories(home);
  fs::create_directories(paths::korvel_dir(root));
  manifest::save(manifest::new_manifest("proj", root, "rust"), root);
  const fs::path lib = root / "src" / "lib.rs";
  testing::write_file(lib, "fn needle_finder() {}");
  {
    sqlite::Database db = local_index::bootstrap_local_index(root);
    testing::index_rows(db, lib, "hash",
                        {{.name = "needle_finder",
                          .language = "rust",
                          .signature = "fn needle_finder()",
                          .doc_comment = "",
                          .start_line = 1,
                          .end_line = 1,
                          .kind = parser::SymbolKind::Function}});
  }

  TmuxServer tmux;
  const std::string session = "search";
  const auto started =
      tmux.run({"new-session", "-d", "-x", "120", "-y", "40", "-s", session, "-c", root.string(),
                "-e", "HOME=" + home.string(),
                // The leak check at exit stops the world through ptrace, which
                // can stall for minutes inside a loaded pane; leaks are checked
                // by every other run of the binary.
                "-e", "ASAN_OPTIONS=detect_leaks=0",
                shell_quote(KORVEL_BINARY) + " search -i; echo \"shell exited: $?\"", ";",
                "set-option", "-t", session, "remain-on-exit", "on"});
  ASSERT_EQ(started.exit_code, 0) << started.err;

  const std::string prompt = "korvel› ";
  // Keys are sent only once the shell has drawn its next prompt: keys typed ahead are echoed by
  // the terminal before the prompt, and the screen would no longer show them after it.
  const auto prompts_shown = [&](std::size_t count) {
    return eventually([&] { return count_of(tmux.screen(session), prompt) >= count; });
  };
  ASSERT_TRUE(prompts_shown(1)) << tmux.screen(session);

  ASSERT_EQ(tmux.run({"send-keys", "-t", session, "needle", "Enter"}).exit_code, 0);
  ASSERT_TRUE(eventually([&] {
    return tmux.screen(session).find("result(s) for needle") != std::string::npos;
  })) << tmux.screen(session);
  ASSERT_TRUE(prompts_shown(2)) << tmux.screen(session);

  ASSERT_EQ(tmux.run({"send-keys", "-t", session, ":help", "Enter"}).exit_code, 0);
  ASSERT_TRUE(eventually([&] {
    return tmux.screen(session).find("— clear results (re-prompt)") != std::string::npos;
  })) << tmux.screen(session);
  ASSERT_TRUE(prompts_shown(3)) << tmux.screen(session);

  ASSERT_EQ(tmux.run({"send-keys", "-t", session, ":q", "Enter"}).exit_code, 0);
  // The pane's own shell prints the search's exit status once the process has ended.
  ASSERT_TRUE(eventually([&] {
    return tmux.screen(session).find("shell exited: ") != std::string::npos;
  })) << tmux.screen(session);
  EXPECT_NE(tmux.screen(session).find("shell exited: 0"), std::string::npos)
      << tmux.screen(session);

  const std::string screen = tmux.screen(session);
  for (const std::string& piece :
       {std::string("KORVEL INTERACTIVE SEARCH — FTS5 Query Shell"), prompt + "needle",
        std::string("2 result(s) for needle"), std::string("1. needle_finder (function)"),
        std::string("📄 ") + lib.string(), std::string("fn [needle]_finder()"),
        std::string("2. file"), prompt + ":help", std::string("KORVEL INTERACTIVE SEARCH HELP"),
        std::string(":q / :quit — exit the search shell"), std::string(":help — show this help"),
        prompt + ":q", std::string("◎ Exiting interactive search.")}) {
    EXPECT_NE(screen.find(piece), std::string::npos) << piece << "\n" << screen;
  }
}

}  // namespace
}  // namespace korvel
