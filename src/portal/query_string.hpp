#pragma once
// Decoding of the portal's URI query strings into the two query records.
//
// The query string is split by the form-urlencoded rules: pairs separated by "&", key and value
// by the first "=", "+" read as a blank and percent escapes decoded (a "%" without two hex
// digits stays as it is; bytes that are not UTF-8 become U+FFFD). Keys are matched exactly; unknown
// keys are ignored; a known key given twice fails. Failures throw ContextError with the message
// alone; `query_rejection` turns it into the 400 answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "portal/portal_api.hpp"

namespace korvel::query_string {

using portal_api::Reply;

struct SsoCheckQuery {
  std::string email;
};

struct SearchQuery {
  std::optional<std::string> q;
  std::optional<std::uint32_t> limit;
};

inline constexpr std::string_view kQueryRejectionPrefix = "Failed to deserialize query string: ";

// Throws "missing field `email`" or "duplicate field `email`".
SsoCheckQuery extract_sso_query(std::string_view query);
// Throws "duplicate field `q`" (or `limit`) or an integer message for `limit`.
SearchQuery extract_search_query(std::string_view query);

// Reads `text` as a decimal u32 the way the integer parser does: one leading "+" allowed;
// throws "cannot parse integer from empty string", "invalid digit found in string" or
// "number too large to fit in target type".
std::uint32_t parse_u32(std::string_view text);

// 400, text/plain, the prefix followed by `message`.
Reply query_rejection(std::string_view message);

}  // namespace korvel::query_string
