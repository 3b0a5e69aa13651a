// The walk leaves out the subtrees of "closed" node kinds. That is sound only while the grammar
// allows no symbol-giving node below them: checked here against each grammar's own description
// of its nodes (node-types.json), so an updated grammar that lets, say, a function appear inside
// a string fails here instead of silently losing symbols.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/index/languages.hpp"
#include "core/index/parser.hpp"

namespace korvel::parser {
namespace {

using languages::Language;

using Children = std::map<std::string, std::set<std::string>>;

// Every node kind with the kinds that may appear directly below it (fields, children and, for
// supertypes, their subtypes).
Children read_node_types(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << path;
  const nlohmann::json types = nlohmann::json::parse(in);
  Children children;
  for (const auto& type : types) {
    auto& below = children[type.at("type").get<std::string>()];
    const auto add = [&](const nlohmann::json& list) {
      for (const auto& entry : list) below.insert(entry.at("type").get<std::string>());
    };
    if (type.contains("subtypes")) add(type["subtypes"]);
    if (type.contains("children")) add(type["children"]["types"]);
    if (type.contains("fields")) {
      for (const auto& [name, field] : type["fields"].items()) add(field["types"]);
    }
  }
  return children;
}

// The kinds from which one of `targets` can be reached going down.
std::set<std::string> reaching(const Children& children,
                               const std::vector<std::string_view>& targets) {
  std::set<std::string> reach(targets.begin(), targets.end());
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [kind, below] : children) {
      if (reach.contains(kind)) continue;
      for (const std::string& child : below) {
        if (reach.contains(child)) {
          reach.insert(kind);
          grew = true;
          break;
        }
      }
    }
  }
  return reach;
}

TEST(ParserClosedKinds, NoClosedKindCanHoldASymbolKind) {
  const std::string root = std::string(KORVEL_SOURCE_DIR) + "/third_party/grammars/node_modules/";
  std::size_t grammars = 0;
  for (const Language& row : languages::all()) {
    if (row.grammar == nullptr) continue;
    ++grammars;
    const std::string language(row.name);
    SCOPED_TRACE(language);
    const Children children =
        read_node_types(root + std::string(row.grammar_dir) + "/node-types.json");
    const std::vector<std::string_view> rules = rule_node_kinds(language);
    ASSERT_FALSE(rules.empty());
    const std::set<std::string> reach = reaching(children, rules);
    const std::vector<std::string_view> closed = closed_node_kinds(language);
    ASSERT_FALSE(closed.empty());
    for (const std::string_view kind : closed) {
      // A kind the grammar does not have (renamed, say) would close nothing: keep the list true.
      EXPECT_TRUE(children.contains(std::string(kind))) << kind << " is not a node kind";
      EXPECT_FALSE(reach.contains(std::string(kind))) << kind << " can hold a symbol kind";
    }
  }
  EXPECT_GE(grammars, 4u);  // rust, python, javascript, typescript at least
}

// Symbols next to closed kinds, and inside kinds that look closed but are not (a block in an
// array type's length, a class in a template string, a class under an `if`), are found.
TEST(ParserClosedKinds, SymbolsAroundAndAfterClosedKindsAreFound) {
  struct Case {
    const char* language;
    const char* text;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"rust",
       "macro_rules! m { ($x:expr) => { fn hidden() {} }; }\n"
       "fn outer() { let s = \"fn no() {}\"; m!(1); fn inner() {} }\n"
       "const N: [u8; { fn in_type() -> usize { 1 } in_type() }] = [0; 1];\n",
       {"outer", "inner", "in_type"}},
      {"python",
       "x = [lambda: 1 for _ in range(2)]\n"
       "if x:\n    class C:\n        def m(self):\n            return f\"{1}\"\n",
       {"C", "m"}},
      {"javascript",
       "const s = `${class InTemplate {}}`; import { a } from 'b';\n",
       {"InTemplate"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> names;
    for (const ParsedSymbol& symbol : parse_text(c.text, c.language)) names.push_back(symbol.name);
    EXPECT_EQ(names, c.names);
  }
}

}  // namespace
}  // namespace korvel::parser
