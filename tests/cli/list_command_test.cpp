// The `list` command, run in-process through its row, and once through the binary.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/style.hpp"
#include "base/time.hpp"
#include "cli/banner.hpp"
#include "core/registry/project_manager.hpp"
#include "core/registry/registry.hpp"
#include "support/clock.hpp"
#include "support/folders.hpp"
#include "support/run_arm.hpp"
#include "support/scratch.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

struct Row {
  std::string name;
  std::string language;
  std::string last_accessed;
};

class ListCommandTest : public ::testing::Test {
 protected:
  ListCommandTest()
      : colour_was_(style::enabled()), clock_(rfc3339::parse("2026-03-01T12:00:00Z")) {
    fs::create_directories(home());
    style::set_enabled(true);
    colour_banner_ = cli::banner_text();
    style::set_enabled(false);
    banner_ = cli::banner_text();
  }
  ~ListCommandTest() override { style::set_enabled(colour_was_); }

  fs::path home() const { return scratch_ / "home"; }

  // Registers each row at /srv/<name>, with its access time stored as given.
  void add(const std::vector<Row>& rows) {
    sqlite::Database db = project_manager::open_global_index(testing::folders_at(home()));
    for (const Row& row : rows) {
      registry::upsert_project(db, {.id = "id-" + row.name,
                                    .name = row.name,
                                    .root_path = "/srv/" + row.name,
                                    .korvel_path = "/srv/" + row.name + "/.korvel",
                                    .language = row.language,
                                    .last_accessed = row.last_accessed,
                                    .created_at = "2020-01-01T00:00:00+00:00",
                                    .tags = "[]"});
    }
  }

  // Standard output after the banner; the run must succeed and write nothing to standard error.
  std::string listed(const std::vector<std::string>& args, bool color = false) const {
    const auto result =
        testing::run_arm(args, {.cwd = home(), .home = home(), .clock = &clock_, .color = color});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const std::string& banner = color ? colour_banner_ : banner_;
    EXPECT_EQ(result.out.rfind(banner, 0), 0u) << result.out;
    return result.out.substr(std::min(banner.size(), result.out.size()));
  }

  // Most recently accessed first by stored text; an age where the text parses as RFC 3339
  // (any offset, "T", "t" or a blank between date and time), negative ahead of the clock, and
  // the text itself where it does not.
  void add_mixed() {
    add({{"blank", "python", "2026-03-01 10:00:00Z"},
         {"café", "rust", "2026-03-01T11:59:30+00:00"},
         {"raw", "go", "yesterday"},
         {"future", "rust", "2026-03-01T12:00:30+00:00"},
         {"offset", "c++", "2026-03-01t13:00:00+02:00"}});
  }

  ScratchDir scratch_;
  bool colour_was_;
  testing::FixedClock clock_;
  std::string banner_;
  std::string colour_banner_;
};

TEST_F(ListCommandTest, EmptyRegistrySaysHowToStart) {
  EXPECT_EQ(listed({"list"}),
            "\nℹ No projects registered yet. Run korvel init to initialize one.\n\n");
}

TEST_F(ListCommandTest, TableInAccessOrderWithAgesOrStoredText) {
  add_mixed();
  EXPECT_EQ(listed({"list"}),
            "\n◉ 5 known project(s):\n\n"
            "╭───┬────────┬──────────┬───────────────╮\n"
            "│ # │ Name   │ Language │ Last Accessed │\n"
            "├───┼────────┼──────────┼───────────────┤\n"
            "│ 1 │ raw    │ go       │ yesterday     │\n"
            "│ 2 │ offset │ c++      │ 1h ago        │\n"
            "│ 3 │ future │ rust     │ -30s ago      │\n"
            "│ 4 │ café   │ rust     │ 30s ago       │\n"
            "│ 5 │ blank  │ python   │ 2h ago        │\n"
            "╰───┴────────┴──────────┴───────────────╯\n\n");
}

TEST_F(ListCommandTest, LongAddsTheRootPath) {
  add_mixed();
  for (const std::string flag : {"--long", "-l"}) {
    EXPECT_EQ(listed({"list", flag}),
              "\n◉ 5 known project(s):\n\n"
              "╭───┬────────┬──────────┬───────────────┬─────────────╮\n"
              "│ # │ Name   │ Language │ Last Accessed │ Root Path   │\n"
              "├───┼────────┼──────────┼───────────────┼─────────────┤\n"
              "│ 1 │ raw    │ go       │ yesterday     │ /srv/raw    │\n"
              "│ 2 │ offset │ c++      │ 1h ago        │ /srv/offset │\n"
              "│ 3 │ future │ rust     │ -30s ago      │ /srv/future │\n"
              "│ 4 │ café   │ rust     │ 30s ago       │ /srv/café   │\n"
              "│ 5 │ blank  │ python   │ 2h ago        │ /srv/blank  │\n"
              "╰───┴────────┴──────────┴───────────────┴─────────────╯\n\n")
        << flag;
  }
}

// Ages of times far from now are exact days, never a wrapped count; a time ahead stays negative.
TEST_F(ListCommandTest, AgesHoldOverTheWholeRangeOfYears) {
  clock_.set(rfc3339::parse("2026-12-16T12:00:00Z"));
  add({{"old", "rust", "1700-01-01T00:00:00+00:00"},
       {"first", "go", "0001-01-01T00:00:00Z"},
       {"last", "c", "9999-12-31T23:59:59+00:00"}});
  EXPECT_EQ(listed({"list"}),
            "\n◉ 3 known project(s):\n\n"
            "╭───┬───────┬──────────┬────────────────────╮\n"
            "│ # │ Name  │ Language │ Last Accessed      │\n"
            "├───┼───────┼──────────┼────────────────────┤\n"
            "│ 1 │ last  │ c        │ -251604878399s ago │\n"
            "│ 2 │ old   │ rust     │ 119418d ago        │\n"
            "│ 3 │ first │ go       │ 739965d ago        │\n"
            "╰───┴───────┴──────────┴────────────────────╯\n\n");
}

TEST_F(ListCommandTest, ColourOnlyOnTheHeadingMark) {
  add({{"solo", "rust", "2026-03-01T11:55:00+00:00"}});
  EXPECT_EQ(listed({"list"}, /*color=*/true),
            "\n\x1b[1;96m◉\x1b[0m 1 known project(s):\n\n"
            "╭───┬──────┬──────────┬───────────────╮\n"
            "│ # │ Name │ Language │ Last Accessed │\n"
            "├───┼──────┼──────────┼───────────────┤\n"
            "│ 1 │ solo │ rust     │ 5m ago        │\n"
            "╰───┴──────┴──────────┴───────────────╯\n\n");
}

TEST(ListCommandE2e, BinaryListsAnEmptyRegistry) {
  ScratchDir home;
  const auto result = testing::run_korvel({"list"}, home.path(),
                                          {{"HOME", home.path().string()}, {"NO_COLOR", "1"}});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(result.out.ends_with(
      "\nℹ No projects registered yet. Run korvel init to initialize one.\n\n"))
      << result.out;
}

}  // namespace
}  // namespace korvel
