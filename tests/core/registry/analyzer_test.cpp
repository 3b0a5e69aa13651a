// The pure part of `analyze`: normalised signatures, one hash per symbol name, short paths.
#include "core/registry/analyzer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/sha256.hpp"

namespace korvel::analyzer {
namespace {

// One normalisation case: the symbol kind, its source text, and the expected signature, with a
// label printed on failure.
struct SignatureCase {
  const char* label;
  std::string type;
  std::string content;
  std::string expected;
};

TEST(Analyzer, NormalizeSignatureByKind) {
  // 600 characters follow the prefix, so the 512-character cut falls inside the run of x.
  const std::string long_trait = "trait T {" + std::string(600, 'x');
  // "é" is two bytes but one scalar value: the cut counts characters.
  const std::string wide_trait = std::string(511, 'a') + "éZZ";
  const std::vector<SignatureCase> cases = {
      {"function: comments, attributes and blanks above the code line are skipped", "function",
       "\n  // doc\n# [inline]\n#[must_use]\n  pub fn area(w: u32) -> u32 {  \n  w\n}",
       "pub fn area(w: u32) -> u32 {"},
      {"method: CRLF line ends, and doc comments are comments", "method",
       "/// doc\r\nfn new() -> Self {\r\n}\r\n", "fn new() -> Self {"},
      {"function without a code line", "function", "// only\n#attr\n   \n", ""},
      {"function with empty content", "function", "", ""},
      {"struct: fields with ':' sorted by bytes, comments and braces dropped", "struct",
       "pub struct P {\r\n    y: i64,\n    // note: skipped\n    X: u8,\n    a: String,\n}",
       "X: u8,;a: String,;y: i64,"},
      {"struct without fields", "struct", "struct Unit;\n", ""},
      {"enum: non-empty lines except comments and lone braces, sorted", "enum",
       "enum Color\n{\n  Red,\n\n  // gone\n  Blue,\n}\n", "Blue,;Red,;enum Color"},
      {"kind text is exact: Function is another kind", "Function", "  fn f()\n", "  fn f()\n"},
      {"another kind keeps its first 512 characters untrimmed", "trait", long_trait,
       long_trait.substr(0, 512)},
      {"the cut counts scalar values, not bytes", "trait", wide_trait, std::string(511, 'a') + "é"},
  };
  for (const SignatureCase& c : cases) {
    EXPECT_EQ(normalize_signature(c.type, c.content), c.expected) << c.label;
  }
}

// Rows that share a name collapse into one entry, keeping the kind of the first row seen. The hash
// covers that name's normalised signatures joined with newlines, and a lone struct hashes only its
// field line.
TEST(Analyzer, HashSymbolsGivesOneHashPerNameInFirstSeenOrder) {
  const std::vector<SymbolRow> rows = {
      {"area", "function", "fn area() {}"},
      {"new", "method", "fn new(a: u8) -> Self {"},
      {"Point", "struct", "struct Point {\n x: i32,\n}"},
      {"new", "function", "fn new(b: u16) -> Self {"},
  };
  const std::vector<SymbolHash> hashes = hash_symbols(rows);
  ASSERT_EQ(hashes.size(), 3u);
  EXPECT_EQ(hashes[0], (SymbolHash{"area", "function", sha256::hex("fn area() {}")}));
  EXPECT_EQ(hashes[1].name, "new");
  EXPECT_EQ(hashes[1].type, "method");
  EXPECT_EQ(hashes[1].hash, sha256::hex("fn new(a: u8) -> Self {\nfn new(b: u16) -> Self {"));
  EXPECT_EQ(hashes[2], (SymbolHash{"Point", "struct", sha256::hex("x: i32,")}));

  // The rows of one name may come in any order: the hash is the same.
  const std::vector<SymbolRow> swapped = {rows[3], rows[1]};
  // The reversed input gives the same hash because the signatures are put in order before joining.
  // The kind, though, follows whichever row came first.
  EXPECT_EQ(hash_symbols(swapped)[0].hash, hashes[1].hash);
  EXPECT_EQ(hash_symbols(swapped)[0].type, "function");
}

// Backslashes count as separators and come out as forward slashes. A leading or trailing slash
// forms a piece of its own, so "/lib.rs" stays whole and "a/b/" keeps "b/".
TEST(Analyzer, ShortPathKeepsTheLastTwoPieces) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"src/api/handlers.rs", "api/handlers.rs"},
      {"handlers.rs", "handlers.rs"},
      {"C:\\work\\api\\mod.rs", "api/mod.rs"},
      {"/lib.rs", "/lib.rs"},
      {"a/b/", "b/"},
      {"mixed\\dir/file.rs", "dir/file.rs"},
      {"", ""},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(short_path(path), expected) << path;
}

}  // namespace
}  // namespace korvel::analyzer
