// Inputs that give one tree node more than 65,535 children: the tree-sitter runtime must count
// them in full (a 16-bit count corrupted the heap and aborted the whole power-up).
#include "core/index/parser.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::parser {
namespace {

constexpr std::size_t kRun = 70000;

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(ParserRuntime, RunsOfMoreThan65535SiblingsParseInFull) {
  struct Case {
    const char* label;
    const char* language;
    std::string text;
    const char* name;
    std::uint64_t line;
  };
  const std::string brackets(65536, '(');
  const Case cases[] = {
      {"comments", "javascript", repeat("// c\n", kRun) + "function after() {}\n", "after",
       kRun + 1},
      {"comments", "rust", repeat("// c\n", kRun) + "fn after() {}\n", "after", kRun + 1},
      {"comments", "python", repeat("# c\n", kRun) + "def after():\n    pass\n", "after", kRun + 1},
      {"comments", "typescript", repeat("// c\n", kRun) + "function after(): void {}\n", "after",
       kRun + 1},
      // Not comments in Python: a run of syntax errors instead.
      {"error lines", "python", repeat("// c\n", kRun) + "def after():\n    pass\n", "after",
       kRun + 1},
      {"unclosed brackets", "python", "def before():\n    pass\n" + brackets, "before", 1},
      {"unclosed brackets", "javascript", "function before() {}\n" + brackets, "before", 1},
      {"unclosed braces", "rust", "fn before() {}\n" + std::string(65536, '{'), "before", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " in " + c.language);
    const std::vector<ParsedSymbol> symbols = parse_text(c.text, c.language);
    ASSERT_EQ(symbols.size(), 1u);
    EXPECT_EQ(symbols[0].name, c.name);
    EXPECT_EQ(symbols[0].kind, SymbolKind::Function);
    EXPECT_EQ(symbols[0].start_line, c.line);
  }
}

}  // namespace
}  // namespace korvel::parser
