#include "core/index/sanitize.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvel {
namespace {

struct RedactCase {
  std::string name;
  std::string input;
  std::string expected;
};

TEST(SanitizeRedact, Table) {
  const RedactCase cases[] = {
      {"empty", "", ""},
      {"no match", "fn main() {\n    let token = load();\n}\n",
       "fn main() {\n    let token = load();\n}\n"},

      // Private-key blocks.
      {"rsa block",
       "a\n-----BEGIN RSA PRIVATE KEY-----\nMIIB\nxyz==\n-----END RSA PRIVATE KEY-----\nb",
       "a\n[PRIVATE_KEY_REDACTED]\nb"},
      {"pkcs8 block", "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----",
       "[PRIVATE_KEY_REDACTED]"},
      {"lower case block", "-----begin ec private key-----k-----end ec private key-----",
       "[PRIVATE_KEY_REDACTED]"},
      {"kelvin sign folds to k", "-----BEGIN \u212A PRIVATE KEY-----k-----END K PRIVATE KEY-----",
       "[PRIVATE_KEY_REDACTED]"},
      {"non-ascii word is no key word",
       "-----BEGIN \u00C9 PRIVATE KEY-----k-----END RSA PRIVATE KEY-----",
       "-----BEGIN \u00C9 PRIVATE KEY-----k-----END RSA PRIVATE KEY-----"},
      {"two blocks, nearest end",
       "x -----BEGIN EC PRIVATE KEY-----1-----END EC PRIVATE KEY----- mid "
       "-----BEGIN OPENSSH PRIVATE KEY-----2-----END OPENSSH PRIVATE KEY----- y",
       "x [PRIVATE_KEY_REDACTED] mid [PRIVATE_KEY_REDACTED] y"},
      {"begin without end", "-----BEGIN RSA PRIVATE KEY-----\nMIIB\n",
       "-----BEGIN RSA PRIVATE KEY-----\nMIIB\n"},

      // Quoted secret assignments.
      {"three characters stay", R"(password = "abc")", R"(password = "abc")"},
      {"four characters go", R"(password = "abcd")", R"(password = "[SECRET_REDACTED]")"},
      {"case kept, colon and single quotes", "PASSWORD: 'hunter22'",
       R"(PASSWORD = "[SECRET_REDACTED]")"},
      {"prefix of a longer name kept", R"(const my_api_key="k-123456";)",
       R"(const my_api_key = "[SECRET_REDACTED]";)"},
      {"every name",
       "api-key='aaaa' authtoken='bbbb' passwd='cccc' private_key='dddd' DB_PASS='eeee'",
       R"(api-key = "[SECRET_REDACTED]" authtoken = "[SECRET_REDACTED]" passwd = "[SECRET_REDACTED]" )"
       R"(private_key = "[SECRET_REDACTED]" DB_PASS = "[SECRET_REDACTED]")"},
      {"quote after four characters ends the value", R"(secret = "abcd'efg")",
       R"(secret = "[SECRET_REDACTED]"efg")"},
      {"quote within four characters", R"(secret = "ab'cdef")", R"(secret = "ab'cdef")"},
      {"unicode white space and line ends", "password\u00A0=\u3000'abcd' secret\v:\n\"ef\ngh\"",
       R"(password = "[SECRET_REDACTED]" secret = "[SECRET_REDACTED]")"},
      {"no separator", R"(password "abcd")", R"(password "abcd")"},

      // Cloud access keys.
      {"aws_secret: rule 2 then rule 3", R"(aws_secret = "abcd1234")",
       R"(aws_secret = "[AWS_SECRET_REDACTED]")"},
      {"access key id", "AWS_ACCESS_KEY_ID: 'AKIAIOSFODNN7EXAMPLE'",
       R"(aws_secret = "[AWS_SECRET_REDACTED]")"},
      {"secret access key", "export AWS_SECRET_ACCESS_KEY = 'wJalrXUtnFEMI/K7MDENG' # prod",
       R"(export aws_secret = "[AWS_SECRET_REDACTED]" # prod)"},
      {"aws-access-id", R"(aws-access-id="zzzz")", R"(aws_secret = "[AWS_SECRET_REDACTED]")"},
      {"bare aws needs secret or access", R"(aws = "abcdefgh" aws_key = "abcdefgh")",
       R"(aws = "abcdefgh" aws_key = "abcdefgh")"},

      // Database URLs.
      {"postgresql scheme", "postgresql://admin:s3cr3t@db.example.com:5432/app",
       "postgresql://[USER]:[PASSWORD_REDACTED]@db.example.com:5432/app"},
      {"mongodb+srv", "uri = mongodb+srv://u:p@cluster0.x.net/db",
       "uri = mongodb+srv://[USER]:[PASSWORD_REDACTED]@cluster0.x.net/db"},
      {"upper-case scheme kept", "MYSQL://Root:Pw@Host/db",
       "MYSQL://[USER]:[PASSWORD_REDACTED]@Host/db"},
      {"url without @", "mysql://root:pw/db", "mysql://root:pw/db"},
      {"@ on a later line", "mysql://root:pw/db\ncontact: me@example.com",
       "mysql://[USER]:[PASSWORD_REDACTED]@example.com"},
      {"no password part", "postgres://host/db", "postgres://host/db"},

      {"rules together", "DB_PASS='hunter2x'\nurl=postgres://a:b@h\n",
       "DB_PASS = \"[SECRET_REDACTED]\"\nurl=postgres://[USER]:[PASSWORD_REDACTED]@h\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize::redact(c.input), c.expected) << c.name;
  }
}

TEST(SanitizeExpandTemplate, Table) {
  struct Case {
    std::string replacement;
    std::string expected;
  };
  // Group 0 "key=v", group 1 "key", group 2 took no part; group "name" is number 1.
  const std::vector<std::optional<std::string_view>> groups{"key=v", "key", std::nullopt};
  const std::map<std::string, int> names{{"name", 1}};
  const Case cases[] = {
      {"plain", "plain"},
      {"$1 = x", "key = x"},
      {"$1://", "key://"},
      {"$0|", "key=v|"},
      {"$$1", "$1"},
      {"${1}a", "keya"},
      {"$1a", ""},
      {"${name}/$name", "key/key"},
      {"[$2]", "[]"},
      {"[$9]", "[]"},
      {"[$missing]", "[]"},
      {"[${}]", "[]"},
      {"[$99999999999999999999999]", "[]"},
      {"a$", "a$"},
      {"$ x $-", "$ x $-"},
      {"${1", "${1"},
      {"${1 $1", "${1 key"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize::expand_template(c.replacement, groups, names), c.expected) << c.replacement;
  }
}

}  // namespace
}  // namespace korvel
