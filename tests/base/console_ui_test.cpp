#include "base/console_ui.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/console.hpp"
#include "base/style.hpp"

namespace korvel {
namespace {

// Paints with colour off unless a test turns it on; restores the process's choice.
class ConsoleUi : public ::testing::Test {
 protected:
  ConsoleUi() : colour_was_(style::enabled()) { style::set_enabled(false); }
  ~ConsoleUi() override { style::set_enabled(colour_was_); }
  bool colour_was_;
};

TEST_F(ConsoleUi, TableFitsColumnsToTheWidestCellInCodePoints) {
  const std::string table = console_ui::render_table(
      {"#", "Name", "Language"}, {{"1", "Überbau", "rust"}, {"10", "api", "typescript"}});
  EXPECT_EQ(table,
            "╭────┬─────────┬────────────╮\n"
            "│ #  │ Name    │ Language   │\n"
            "├────┼─────────┼────────────┤\n"
            "│ 1  │ Überbau │ rust       │\n"
            "│ 10 │ api     │ typescript │\n"
            "╰────┴─────────┴────────────╯");
}

// Wide characters take two columns and combining marks none, so the borders stay straight.
TEST_F(ConsoleUi, TableCountsTerminalColumns) {
  const std::string table = console_ui::render_table(
      {"Name", "Language"}, {{"日本語", "rust"}, {"Cafe\u0301", "ｐｙ"}, {"x", "go"}});
  EXPECT_EQ(table,
            "╭────────┬──────────╮\n"
            "│ Name   │ Language │\n"
            "├────────┼──────────┤\n"
            "│ 日本語 │ rust     │\n"
            "│ Cafe\u0301   │ ｐｙ     │\n"
            "│ x      │ go       │\n"
            "╰────────┴──────────╯");
}

// A stored name holding terminal controls shows them escaped, in the table and its widths.
TEST_F(ConsoleUi, TableAndStatusLinesShowControlCharactersEscaped) {
  EXPECT_EQ(console_ui::render_table({"Name"}, {{"\x1b]0;PWNED\a\x1b[2J"}}),
            "╭─────────────────────────╮\n"
            "│ Name                    │\n"
            "├─────────────────────────┤\n"
            "│ \\x1b]0;PWNED\\x07\\x1b[2J │\n"
            "╰─────────────────────────╯");
  EXPECT_EQ(
      console_ui::status_line("Local\rDB", console_ui::StatusLevel::Error, "Cannot open: \x1b[31m"),
      "  ✗  Local\\x0dDB            Cannot open: \\x1b[31m\n");
}

TEST_F(ConsoleUi, TableWithoutRowsAndWithShortOrLongRows) {
  EXPECT_EQ(console_ui::render_table({"A", "Bee"}, {}),
            "╭───┬─────╮\n"
            "│ A │ Bee │\n"
            "├───┼─────┤\n"
            "╰───┴─────╯");
  // Missing cells are empty; cells beyond the header are dropped and do not widen anything.
  EXPECT_EQ(console_ui::render_table({"A", "B"}, {{"x"}, {"y", "z", "dropped-cell"}}),
            "╭───┬───╮\n"
            "│ A │ B │\n"
            "├───┼───┤\n"
            "│ x │   │\n"
            "│ y │ z │\n"
            "╰───┴───╯");
}

TEST_F(ConsoleUi, TableIsNeverColoured) {
  style::set_enabled(true);
  EXPECT_EQ(console_ui::render_table({"A"}, {{"b"}}).find('\x1b'), std::string::npos);
}

TEST_F(ConsoleUi, BoxedHeaderFramesEachLineInBrightCyan) {
  EXPECT_EQ(console_ui::boxed_header(" Hi ", 4), "╔════╗\n║ Hi ║\n╚════╝\n");
  style::set_enabled(true);
  EXPECT_EQ(console_ui::boxed_header("ab", 2),
            "\x1b[96m╔══╗\x1b[0m\n\x1b[96m║ab║\x1b[0m\n\x1b[96m╚══╝\x1b[0m\n");
}

TEST_F(ConsoleUi, RulesAndMarkLines) {
  EXPECT_EQ(console_ui::rule(3), "═══");
  EXPECT_EQ(console_ui::rule(2, "─"), "──");
  EXPECT_EQ(console_ui::rule(0), "");
  EXPECT_EQ(console_ui::mark_line(console_ui::done_mark(), "done"), "  ✓ done\n");
  style::set_enabled(true);
  EXPECT_EQ(console_ui::mark_line(console_ui::failed_mark(), "no"), "  \x1b[31m✗\x1b[0m no\n");
  EXPECT_EQ(console_ui::warning_mark(), "\x1b[33m⚠\x1b[0m");
  EXPECT_EQ(console_ui::fact_line("Root:", 8, "/p"), "  \x1b[2mRoot:   \x1b[0m /p\n");
}

TEST_F(ConsoleUi, StatusLinePadsLabelTo22Characters) {
  EXPECT_EQ(console_ui::status_line("Project", console_ui::StatusLevel::Ok, "demo"),
            "  ✓  Project                demo\n");
  EXPECT_EQ(console_ui::status_line("Ünïcode", console_ui::StatusLevel::Info, "v"),
            "  ℹ  Ünïcode                v\n");
  const std::string long_label = "A label of twenty-two+";
  EXPECT_EQ(console_ui::status_line(long_label, console_ui::StatusLevel::Warning, "x"),
            "  ⚠  " + long_label + " x\n");
  EXPECT_EQ(console_ui::status_line("L", console_ui::StatusLevel::Error, "bad"),
            "  ✗  L                      bad\n");
}

TEST_F(ConsoleUi, StatusLineColours) {
  style::set_enabled(true);
  EXPECT_EQ(console_ui::status_line("Label", console_ui::StatusLevel::Ok, "v"),
            "  \x1b[1;32m✓\x1b[0m  \x1b[2mLabel                 \x1b[0m \x1b[32mv\x1b[0m\n");
}

TEST(StringOutput, KeepsBothStreamsApart) {
  console::StringOutput output;
  console::Output& out = output;
  out.out("a");
  out.err("b");
  out.out("c\n");
  EXPECT_EQ(output.out_text(), "ac\n");
  EXPECT_EQ(output.err_text(), "b");
}

}  // namespace
}  // namespace korvel
