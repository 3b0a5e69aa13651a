/*
 * Checks how raw query strings decode into the search and SSO query structs, and that a decoding
 * failure surfaces as a ContextError carrying the parser's exact wording. The search table covers
 * form decoding, where plus means space and escapes are percent-decoded. It also covers
 * case-sensitive field names, unknown and repeated fields, and limit parsed as a 32-bit unsigned
 * value. The last test checks that a view turns such a failure into a 400 plain-text reply with a
 * fixed prefix.
 */
#include "portal/query_string.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/error.hpp"
#include "portal/dev_views.hpp"
#include "portal/health_sso.hpp"
#include "portal/portal_api.hpp"

namespace korvel::portal_api {
namespace {

using dev_views::search_memory;
using health_sso::check_sso;
using query_string::extract_search_query;
using query_string::extract_sso_query;
using query_string::SearchQuery;

// One row of the search table: the raw query, the expected decoded fields, and the expected
// message, where a non-empty message means decoding must throw.
struct SearchCase {
  std::string query;
  std::optional<std::string> q;
  std::optional<std::uint32_t> limit;
  std::string error;  // empty: decodes
};

TEST(PortalQuery, SearchQueryDecodesOrFailsWithTheParserMessage) {
  // Keys are percent-decoded before matching, so `%71=y` sets q while `q%3D` is another key. A raw
  // `+` in limit becomes a space and fails, but `%2B5` decodes to a sign the parser accepts.
  // `99999999999x` overflows before the `x` is reached, and in `limit=x&limit=2` the first field's
  // error wins over the duplicate. Malformed escapes pass through literally, while bad UTF-8
  // becomes the replacement bytes shown.
  const SearchCase cases[] = {
      {"", std::nullopt, std::nullopt, ""},
      {"q=a+b%20c&limit=10", "a b c", 10u, ""},
      {"limit=10&other=x&other=y", std::nullopt, 10u, ""},
      {"&&q=&&", "", std::nullopt, ""},
      {"q", "", std::nullopt, ""},
      {"q=%E2%9C%93%22x%22", "\xE2\x9C\x93\"x\"", std::nullopt, ""},
      {"Q=upper&LIMIT=x", std::nullopt, std::nullopt, ""},
      {"q=a\"b c=d\xC3\xA9", "a\"b c=d\xC3\xA9", std::nullopt, ""},
      {"q%3D=x&%71=y", "y", std::nullopt, ""},
      {"limit=%2B5", std::nullopt, 5u, ""},
      {"limit=4294967295", std::nullopt, 4294967295u, ""},
      {"limit=+5", {}, {}, "invalid digit found in string"},
      {"limit=word", {}, {}, "invalid digit found in string"},
      {"limit=-5", {}, {}, "invalid digit found in string"},
      {"limit=%2B", {}, {}, "invalid digit found in string"},
      {"limit=", {}, {}, "cannot parse integer from empty string"},
      {"limit", {}, {}, "cannot parse integer from empty string"},
      {"limit=4294967296", {}, {}, "number too large to fit in target type"},
      {"limit=99999999999x", {}, {}, "number too large to fit in target type"},
      {"q=a&q=b", {}, {}, "duplicate field `q`"},
      {"limit=1&limit=2", {}, {}, "duplicate field `limit`"},
      {"limit=x&limit=2", {}, {}, "invalid digit found in string"},
      {"q=%zz", "%zz", std::nullopt, ""},
      {"q=100%", "100%", std::nullopt, ""},
      {"q=%4&other=%4", "%4", std::nullopt, ""},
      {"q=%FFa%E2%9C",
       "\xEF\xBF\xBD"
       "a\xEF\xBF\xBD",
       std::nullopt, ""},
      {"limit=%zz", {}, {}, "invalid digit found in string"},
  };
  for (const auto& c : cases) {
    // Names the query in any failure message, since all rows share one test.
    SCOPED_TRACE(c.query);
    if (c.error.empty()) {
      const SearchQuery decoded = extract_search_query(c.query);
      EXPECT_EQ(decoded.q, c.q);
      EXPECT_EQ(decoded.limit, c.limit);
    } else {
      // Reaching ADD_FAILURE means a row meant to fail decoded; an exception of another type
      // escapes and fails the test.
      try {
        extract_search_query(c.query);
        ADD_FAILURE() << "decoded";
      } catch (const ContextError& error) {
        EXPECT_EQ(error.message(), c.error);
      }
    }
  }
}

// The email field is required and matched case-sensitively, so `Email=a` counts as missing; an
// empty value still decodes and extra fields are ignored.
TEST(PortalQuery, SsoQueryNeedsExactlyOneEmail) {
  EXPECT_EQ(extract_sso_query("email=A%40b.example&x=1").email, "A@b.example");
  EXPECT_EQ(extract_sso_query("email=").email, "");
  const std::pair<std::string, std::string> failures[] = {
      {"", "missing field `email`"},
      {"Email=a", "missing field `email`"},
      {"email=a&email=b", "duplicate field `email`"},
  };
  for (const auto& [query, message] : failures) {
    SCOPED_TRACE(query);
    try {
      extract_sso_query(query);
      ADD_FAILURE() << "decoded";
    } catch (const ContextError& error) {
      EXPECT_EQ(error.message(), message);
    }
  }
}

// Both the SSO check and the search view answer a decoder failure as 400 plain text, the parser
// message after a fixed sentence.
TEST(PortalQuery, RejectionIsPlainText400) {
  const Reply reply = check_sso("");
  EXPECT_EQ(reply.status, 400u);
  EXPECT_EQ(reply.content_type, kTextType);
  EXPECT_EQ(reply.body, "Failed to deserialize query string: missing field `email`");
  EXPECT_EQ(search_memory("limit=-5").body,
            "Failed to deserialize query string: invalid digit found in string");
}

}  // namespace
}  // namespace korvel::portal_api
