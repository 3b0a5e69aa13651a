#pragma once
// The pure part of `analyze`: a symbol's normalised signature, the hash of every symbol name in
// one run, and the short form of a file path. Nothing here reads files, databases or clocks.

#include <string>
#include <string_view>
#include <vector>

#include "core/index/local_index.hpp"

namespace korvel::analyzer {

// How many characters (Unicode scalar values) of a symbol of another kind are hashed.
inline constexpr std::size_t kOtherKindChars = 512;

// The text whose SHA-256 is a symbol's signature hash, built from its stored `content` by its
// `symbol_type` (exact text):
// - "function", "method": the first trimmed line that is not empty and starts with neither "//"
//   nor "#"; empty when there is none.
// - "struct": every trimmed line that contains ":" and does not start with "//", sorted by bytes,
//   joined with ";".
// - "enum": every trimmed line that is not empty, does not start with "//" and is neither "{" nor
//   "}", sorted by bytes, joined with ";".
// - any other kind: the first kOtherKindChars characters, untrimmed.
// Lines end at "\n"; a "\r" before it goes with it.
std::string normalize_signature(std::string_view symbol_type, std::string_view content);

// One symbol row of a parent's local index, as the index reads it.
using SymbolRow = local_index::SymbolRow;

// The hash `analyze` stores for one symbol name.
struct SymbolHash {
  std::string name;
  std::string type;  // the type of the name's first row
  std::string hash;  // 64 lower-case hexadecimal digits

  friend bool operator==(const SymbolHash&, const SymbolHash&) = default;
};

// One hash per symbol name, in the order the names first appear in `rows`: SHA-256 of the
// name's normalised signatures sorted by bytes and joined with "\n" (for a name of one row, of
// its normalised signature alone).
std::vector<SymbolHash> hash_symbols(const std::vector<SymbolRow>& rows);

// The last two pieces of `path` split at every "/" and "\" (empty pieces count), joined as
// "{}/{}"; a path without separators as it is.
std::string short_path(std::string_view path);

}  // namespace korvel::analyzer
