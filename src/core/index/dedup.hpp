#pragma once
// Shortens a finished Markdown context: when a top-level `struct`, `class`, `enum` or
// `interface` definition with the same name and the same body (white space ignored) occurs
// again, the later one becomes a one-line stub naming the file of the first occurrence.
//
// A definition starts at a line start (optionally `pub`), and its body ends at the brace that
// balances its opening one; braces count wherever they stand, strings and comments included.
// The file of a definition is named by the nearest `### 📁 Focal File: `path`` header at or
// before it, else "shared".

#include <string>
#include <string_view>

namespace korvel::dedup {

// The text with every repeated definition replaced by
// "{header} { /* [Symbol body identical to {first file}::{name} - Deduplicated to save tokens] */
// }". Everything else, including definitions that never close, is kept byte for byte. Never fails;
// time is linear in the length of the text.
std::string deduplicate_symbol_bodies(std::string_view text);

}  // namespace korvel::dedup
