#pragma once
// Redaction of likely secrets (private-key blocks, quoted secret assignments, cloud access keys,
// passwords in database URLs, GitHub, `sk-` and Slack tokens, AWS access key ids, JSON Web
// Tokens, unquoted secret lines of `.env` files) from any text before it is stored or leaves the
// process. Every marker it leaves is itself left alone by a second pass.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::sanitize {

// The text with the redaction rules applied in order. Never fails; safe from any thread. Linear
// in the text's length: one pass finds which rules can match, and only those run.
std::string redact(std::string_view text);

// Expands a replacement template for one match: "$$" is a literal "$"; "${name}" and "$name"
// (the longest run of ASCII letters, digits and "_") name a group, all digits meaning its
// number; a group the pattern lacks or that took no part inserts nothing; any other "$", and a
// "${" without "}", stays literal. `groups[0]` is the whole match, nullopt a group that took no
// part; `names` maps group names to numbers.
std::string expand_template(std::string_view replacement,
                            const std::vector<std::optional<std::string_view>>& groups,
                            const std::map<std::string, int>& names = {});

}  // namespace korvel::sanitize
