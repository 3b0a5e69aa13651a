#pragma once
// Source files to symbols. Rust, Python, JavaScript, TypeScript and TSX (read with the TSX
// grammar, its symbols named "typescript") are parsed with tree-sitter; Java and Dart are scanned
// line by line with patterns; Go is recognised but yields no symbols.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::parser {

enum class SymbolKind {
  Function,
  Method,
  Struct,
  Enum,
  Trait,
  Class,
  Module,
  Import,
  Constant,
  Other
};

// "function", "method", "struct", "enum", "trait", "class", "module", "import", "constant",
// "other".
std::string_view symbol_kind_text(SymbolKind kind);

// A signature is its symbol's first line, trimmed, redacted and then cut to this many
// characters: minified code puts thousands of symbols on one line, and each would otherwise
// carry a copy of the whole line. Redacting before the cut keeps a secret that straddles the
// cut from surviving in part.
inline constexpr std::size_t kMaxSignatureChars = 1000;

// Files and texts larger than this give no symbols: a syntax tree costs many times its text (a
// 10 MB minified line took gigabytes), and files that size are generated or bundled code.
inline constexpr std::size_t kMaxParsedBytes = std::size_t{1} << 20;

struct ParsedSymbol {
  std::string name;
  std::string language;     // "rust", "python", "javascript", "typescript", "java" or "dart"
  std::string signature;    // the symbol's first line: trimmed, redacted, cut (kMaxSignatureChars)
  std::string doc_comment;  // the comment block directly above it; empty when none
  std::uint64_t start_line = 0;  // 1-based
  std::uint64_t end_line = 0;    // 1-based
  SymbolKind kind = SymbolKind::Other;

  friend bool operator==(const ParsedSymbol&, const ParsedSymbol&) = default;
};

// The language of a path from its extension, compared case-sensitively: "rust", "python",
// "javascript", "typescript", "tsx", "go", "java" or "dart"; none otherwise.
std::optional<std::string> detect_language(const std::filesystem::path& path);

// Symbols of the bytes of `path` in the order found; the path gives the language. Never fails:
// an unknown language, bytes that are not UTF-8 or larger than kMaxParsedBytes, or a grammar that
// cannot be used gives an empty list. Bytes that are not UTF-8 are logged at debug level
// ("Cannot read {}: stream did not contain valid UTF-8") and so are bytes over the limit.
std::vector<ParsedSymbol> parse_source(const std::filesystem::path& path, std::string_view bytes);

// The same for text already read; `language` as detect_language gives it. Text that is not
// valid UTF-8, or larger than kMaxParsedBytes, gives an empty list.
std::vector<ParsedSymbol> parse_text(std::string_view text, std::string_view language);

// The node kinds of the tree-sitter grammar of `language` ("rust", "python", "javascript",
// "typescript") that the symbol walk gives meaning to: those a symbol is taken from or that
// enclose methods. Empty for other languages.
std::vector<std::string_view> rule_node_kinds(std::string_view language);

// The node kinds of that grammar below which, in a subtree free of syntax errors, the grammar
// allows none of the rule kinds: the walk does not go into them. Empty for other languages.
std::vector<std::string_view> closed_node_kinds(std::string_view language);

// The comment block above the 0-based `row`: walking upward, each line is trimmed; an empty line
// or a line without one of the prefixes "///", "//", "/**", "/*", "*" stops the walk; pieces are
// joined top line first with "\n".
std::string leading_doc_comment(std::string_view text, std::size_t row);

}  // namespace korvel::parser
