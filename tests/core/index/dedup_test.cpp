#include "core/index/dedup.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>

namespace korvel {
namespace {

std::string stub(std::string_view header, std::string_view file, std::string_view name) {
  return std::string(header) + " { /* [Symbol body identical to " + std::string(file) +
         "::" + std::string(name) + " - Deduplicated to save tokens] */ }";
}

const std::string kA = "### \U0001F4C1 Focal File: `src/a.ts`\n";
const std::string kB = "### \U0001F4C1 Focal File: `src/b.ts`\n";

TEST(Dedup, Cases) {
  const struct {
    const char* about;
    std::string text;
    std::string expected;
  } cases[] = {
      {"no definitions", "# Title\n\nplain text { with } braces\n",
       "# Title\n\nplain text { with } braces\n"},
      {"all different", "struct A { x }\nstruct B { x }\nstruct A { y }\n",
       "struct A { x }\nstruct B { x }\nstruct A { y }\n"},
      {"first file named in the stub",
       kA + "interface Point { x: number; y: number }\n" + kB +
           "interface Point { x: number; y: number }\nafter\n",
       kA + "interface Point { x: number; y: number }\n" + kB +
           stub("interface Point", "src/a.ts", "Point") + "\nafter\n"},
      {"white space in bodies does not count",
       "struct P {\n    x: i32,\n    y: i32,\n}\nstruct P { x:i32,\ty: i32, }\n",
       "struct P {\n    x: i32,\n    y: i32,\n}\n" + stub("struct P", "shared", "P") + "\n"},
      {"Unicode white space counts as white space", "struct\u00A0P {\u3000x\u2028}\nstruct P {x}\n",
       "struct\u00A0P {\u3000x\u2028}\n" + stub("struct P", "shared", "P") + "\n"},
      {"before any header: shared", "enum E { A, B }\n" + kA + "enum E {A,B}\n",
       "enum E { A, B }\n" + kA + stub("enum E", "shared", "E") + "\n"},
      {"third occurrence names the first file",
       kA + "class C { v }\n" + kB + "class C { v }\nclass C { v }\n",
       kA + "class C { v }\n" + kB + stub("class C", "src/a.ts", "C") + "\n" +
           stub("class C", "src/a.ts", "C") + "\n"},
      {"keyword and pub are not part of the key",
       "pub struct Point { x }\nstruct Point { x }\nclass Point { x }\npub  enum Point { x }\n",
       "pub struct Point { x }\n" + stub("struct Point", "shared", "Point") + "\n" +
           stub("class Point", "shared", "Point") + "\n" +
           stub("pub  enum Point", "shared", "Point") + "\n"},
      {"same body under another name is kept", "struct A { x }\nstruct B { x }",
       "struct A { x }\nstruct B { x }"},
      {"header spans lines and is trimmed", "struct A { x }\nstruct\n  A\n{ x }\n",
       "struct A { x }\n" + stub("struct\n  A", "shared", "A") + "\n"},
      {"indented or mid-line definitions are not recognised",
       "struct A { x }\n struct A { x }\n\tstruct A { x }\nsee struct A { x }\nStruct A { x }\n",
       "struct A { x }\n struct A { x }\n\tstruct A { x }\nsee struct A { x }\nStruct A { x }\n"},
      {"a definition directly after a closing brace is not at a line start",
       "struct A { x }struct A { x }\n", "struct A { x }struct A { x }\n"},
      {"unclosed definition kept, later ones still handled",
       "struct Open {\n  a\nstruct A { x }\nstruct A { x }\ntail {",
       "struct Open {\n  a\nstruct A { x }\n" + stub("struct A", "shared", "A") + "\ntail {"},
      {"several unclosed definitions",
       "struct U1 {\nstruct U2 { {\nstruct A { {x} }\nstruct U3 {\nstruct A { { x } }\nend",
       "struct U1 {\nstruct U2 { {\nstruct A { {x} }\nstruct U3 {\n" +
           stub("struct A", "shared", "A") + "\nend"},
      {"nested definition is neither recorded nor replaced",
       "struct Outer {\nstruct Inner { v }\n}\nstruct Inner { v }\n",
       "struct Outer {\nstruct Inner { v }\n}\nstruct Inner { v }\n"},
      {"nested copy of a recorded body is not replaced",
       "struct Inner { v }\nstruct Outer {\nstruct Inner { v }\n}\n",
       "struct Inner { v }\nstruct Outer {\nstruct Inner { v }\n}\n"},
      {"a brace inside a string counts", "struct S { s: \"}\" }\nstruct S { s: \"}\" }\n",
       "struct S { s: \"}\" }\n" + stub("struct S", "shared", "S") + "\" }\n"},
      {"line ends after the closing brace stay", "struct A {}\r\nstruct A {}\r\n\r\n",
       "struct A {}\r\n" + stub("struct A", "shared", "A") + "\r\n\r\n"},
      {"ill-formed bytes keep bodies apart", "struct A { \xff }\nstruct A { \xfe }\n",
       "struct A { \xff }\nstruct A { \xfe }\n"},
      {"a header after the definition start does not apply",
       kA + "struct A {\n" + kB + "}\nstruct A {\n" + kB + "}\n",
       kA + "struct A {\n" + kB + "}\n" + stub("struct A", "src/a.ts", "A") + "\n"},
      {"empty text", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dedup::deduplicate_symbol_bodies(c.text), c.expected) << c.about;
  }
}

// The steps of deduplication done the plain way (every brace scan to its end), for texts made
// only of the tokens below.
std::string reference(std::string_view text) {
  const auto is_space = [](char c) { return c == ' ' || c == '\n'; };
  const auto definition_at = [&](std::size_t p) -> std::optional<std::size_t> {
    std::size_t i = p;
    if (text.substr(i, 4) == "pub ") {
      i += 3;
      while (i < text.size() && is_space(text[i])) ++i;
    }
    bool keyword = false;
    for (std::string_view word : {"struct", "class"}) {
      if (text.substr(i, word.size()) == word) {
        i += word.size();
        keyword = true;
        break;
      }
    }
    if (!keyword || i >= text.size() || !is_space(text[i])) return std::nullopt;
    while (i < text.size() && is_space(text[i])) ++i;
    const std::size_t name_start = i;
    while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) != 0)) ++i;
    if (i == name_start) return std::nullopt;
    while (i < text.size() && is_space(text[i])) ++i;
    if (i >= text.size() || text[i] != '{') return std::nullopt;
    return i;
  };
  const std::string_view prefix = "### \U0001F4C1 Focal File: `";
  std::vector<std::pair<std::size_t, std::string>> files;
  for (std::size_t p = text.find(prefix); p != std::string_view::npos; p = text.find(prefix, p)) {
    const std::size_t name = p + prefix.size();
    const std::size_t close = text.find('`', name);
    files.emplace_back(p, std::string(text.substr(name, close - name)));
    p = close + 1;
  }
  std::unordered_map<std::string, std::string> seen;
  std::string out;
  std::size_t resume = 0;
  std::size_t p = 0;
  while (p < text.size()) {
    const bool line_start = p == 0 || text[p - 1] == '\n';
    const auto open = line_start ? definition_at(p) : std::nullopt;
    if (!open) {
      ++p;
      continue;
    }
    const std::size_t start = p;
    p = *open + 1;
    if (start < resume) continue;
    int depth = 1;
    std::size_t close = *open + 1;
    for (; close < text.size(); ++close) {
      if (text[close] == '{') ++depth;
      if (text[close] == '}' && --depth == 0) break;
    }
    if (close >= text.size()) continue;
    std::string header(text.substr(start, *open - start));
    while (!header.empty() && is_space(header.back())) header.pop_back();
    const std::string name = header.substr(header.find_last_of(" \n") + 1);
    std::string file = "shared";
    for (const auto& [position, file_name] : files) {
      if (position <= start) file = file_name;
    }
    std::string key = name + ":";
    for (char c : text.substr(*open + 1, close - *open - 1)) {
      if (!is_space(c)) key += c;
    }
    out.append(text.substr(resume, start - resume));
    if (auto it = seen.find(key); it != seen.end()) {
      out += stub(header, it->second, name);
    } else {
      seen.emplace(key, file);
      out.append(text.substr(start, close + 1 - start));
    }
    resume = close + 1;
  }
  out.append(text.substr(resume));
  return out;
}

// Random texts full of unbalanced braces drive the paired-brace lookup that replaces repeated
// scans of unclosed bodies; it must agree with the plain scan everywhere.
TEST(Dedup, AgreesWithPlainScanOnRandomTexts) {
  const std::string tokens[] = {
      "struct A {",
      "struct B {",
      "pub struct A {",
      "pub\nclass B\n{",
      "class A {",
      "{",
      "}",
      "}",
      " x ",
      "\n",
      "\n",
      "  ",
      "### \U0001F4C1 Focal File: `f1`\n",
      "### \U0001F4C1 Focal File: `f2`\n",
  };
  std::mt19937 random(20240611);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(tokens) - 1);
  std::uniform_int_distribution<int> length(0, 60);
  int stubs = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    for (int n = length(random); n > 0; --n) text += tokens[pick(random)];
    const std::string expected = reference(text);
    ASSERT_EQ(dedup::deduplicate_symbol_bodies(text), expected) << text;
    if (expected.find("Deduplicated") != std::string::npos) ++stubs;
  }
  EXPECT_GT(stubs, 100);  // the texts do exercise replacement
}

}  // namespace
}  // namespace korvel
