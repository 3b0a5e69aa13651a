#include "core/index/sanitize.hpp"

#include <re2/re2.h>

#include <array>
#include <charconv>
#include <cstddef>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace korvel::sanitize {

namespace {

struct RuleText {
  std::string_view pattern;
  std::string_view replacement;
};

// In these patterns `\s` is Unicode White_Space and `[\s\S]` any character including line ends;
// negated classes take line ends too. `to_re2_syntax` maps the first two onto RE2, whose `\s`
// is ASCII only; RE2 already lets negated classes match "\n".
//
// Rule 1 also takes PKCS#8 blocks ("BEGIN PRIVATE KEY", no word before KEY). Rule 3 also takes
// the usual variable names AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, while a bare "aws" name
// still needs "secret" or "access".
constexpr std::array<RuleText, 4> kRuleTexts{{
    {R"re((?i)-----BEGIN (?:[A-Z ]+ )?PRIVATE KEY-----[\s\S]+?-----END (?:[A-Z ]+ )?PRIVATE KEY-----)re",
     "[PRIVATE_KEY_REDACTED]"},
    {R"re((?i)(api[_-]?key|auth[_-]?token|secret|password|passwd|private[_-]?key|db[_-]?pass)\s*[:=]\s*['"]([^'"]{4,})['"])re",
     R"re($1 = "[SECRET_REDACTED]")re"},
    {R"re((?i)aws[_-]?(secret|access)[_-]?(?:access[_-]?)?(key|id)?(?:[_-]?id)?\s*[:=]\s*['"]([^'"]{4,})['"])re",
     R"re(aws_secret = "[AWS_SECRET_REDACTED]")re"},
    {R"re((?i)(mongodb\+srv|postgres|postgresql|mysql|mssql)://[^:]+:([^@]+)@)re",
     "$1://[USER]:[PASSWORD_REDACTED]@"},
}};

constexpr std::string_view kUnicodeWhiteSpace =
    R"re([\t\n\x{0B}\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}])re";
constexpr std::string_view kAnyCharacter = R"re([\s\S])re";

std::string to_re2_syntax(std::string_view pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern.substr(i).starts_with(kAnyCharacter)) {
      out += "(?s:.)";
      i += kAnyCharacter.size() - 1;
    } else if (pattern[i] == '\\' && i + 1 < pattern.size()) {
      if (pattern[i + 1] == 's') {
        out += kUnicodeWhiteSpace;
      } else {
        out += pattern.substr(i, 2);
      }
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

struct RedactionRule {
  std::unique_ptr<re2::RE2> pattern;
  std::string_view replacement;
  bool is_template = false;  // decided once, so plain replacements are never parsed
};

using RuleList = std::array<RedactionRule, kRuleTexts.size()>;

RuleList init_redaction_rules() {
  RE2::Options options;
  options.set_log_errors(false);
  RuleList rules;
  for (std::size_t i = 0; i < kRuleTexts.size(); ++i) {
    auto pattern = std::make_unique<re2::RE2>(to_re2_syntax(kRuleTexts[i].pattern), options);
    if (!pattern->ok()) fail_fast("redaction pattern does not compile: " + pattern->error());
    rules[i].pattern = std::move(pattern);
    rules[i].replacement = kRuleTexts[i].replacement;
    rules[i].is_template = kRuleTexts[i].replacement.find('$') != std::string_view::npos;
  }
  return rules;
}

const RuleList& redaction_rules() {
  static const RuleList rules = init_redaction_rules();
  return rules;
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// `group_text(n)` gives group n of the match, nullopt when it is missing or took no part.
template <class GroupText>
void append_expansion(std::string& out, std::string_view replacement,
                      const std::map<std::string, int>& names, const GroupText& group_text) {
  const auto append_group = [&](std::string_view ref) {
    std::optional<std::string_view> text;
    std::size_t number = 0;
    const auto [end, error] = std::from_chars(ref.data(), ref.data() + ref.size(), number);
    if (!ref.empty() && error == std::errc() && end == ref.data() + ref.size()) {
      text = group_text(number);
    } else if (const auto named = names.find(std::string(ref)); named != names.end()) {
      text = group_text(static_cast<std::size_t>(named->second));
    }
    if (text) out += *text;
  };

  std::size_t i = 0;
  while (i < replacement.size()) {
    const std::size_t dollar = replacement.find('$', i);
    if (dollar == std::string_view::npos) {
      out += replacement.substr(i);
      return;
    }
    out += replacement.substr(i, dollar - i);
    i = dollar + 1;
    if (i < replacement.size() && replacement[i] == '$') {
      out += '$';
      ++i;
      continue;
    }
    if (i < replacement.size() && replacement[i] == '{') {
      const std::size_t close = replacement.find('}', i + 1);
      if (close == std::string_view::npos) {
        out += '$';  // the "{" and what follows are copied as text
        continue;
      }
      append_group(replacement.substr(i + 1, close - i - 1));
      i = close + 1;
      continue;
    }
    std::size_t end = i;
    while (end < replacement.size() && is_name_char(replacement[end])) ++end;
    if (end == i) {
      out += '$';
      continue;
    }
    append_group(replacement.substr(i, end - i));
    i = end;
  }
}

// Every match of the rule replaced, leftmost-first and without overlaps; nullopt when the
// pattern does not match at all, so the caller keeps its text without a copy.
std::optional<std::string> replace_all(std::string_view text, const RedactionRule& rule) {
  const re2::RE2& re = *rule.pattern;
  std::vector<re2::StringPiece> groups(static_cast<std::size_t>(re.NumberOfCapturingGroups()) + 1);
  const auto group_text = [&](std::size_t n) -> std::optional<std::string_view> {
    if (n >= groups.size() || groups[n].data() == nullptr) return std::nullopt;
    return std::string_view(groups[n].data(), groups[n].size());
  };

  std::optional<std::string> out;
  std::size_t copied = 0;
  std::size_t search_from = 0;
  while (search_from <= text.size() && re.Match(text, search_from, text.size(), RE2::UNANCHORED,
                                                groups.data(), static_cast<int>(groups.size()))) {
    const auto start = static_cast<std::size_t>(groups[0].data() - text.data());
    const std::size_t end = start + groups[0].size();
    if (!out) {
      out.emplace();
      out->reserve(text.size());
    }
    out->append(text.substr(copied, start - copied));
    if (rule.is_template) {
      append_expansion(*out, rule.replacement, re.NamedCapturingGroups(), group_text);
    } else {
      out->append(rule.replacement);
    }
    copied = end;
    search_from = end > start ? end : end + 1;  // an empty match must not be found again
  }
  if (out) out->append(text.substr(copied));
  return out;
}

}  // namespace

std::string expand_template(std::string_view replacement,
                            const std::vector<std::optional<std::string_view>>& groups,
                            const std::map<std::string, int>& names) {
  std::string out;
  append_expansion(out, replacement, names, [&](std::size_t n) -> std::optional<std::string_view> {
    return n < groups.size() ? groups[n] : std::nullopt;
  });
  return out;
}

std::string redact(std::string_view text) {
  std::optional<std::string> working;
  for (const RedactionRule& rule : redaction_rules()) {
    if (auto replaced = replace_all(working ? std::string_view(*working) : text, rule)) {
      working = std::move(replaced);
    }
  }
  return working ? std::move(*working) : std::string(text);
}

}  // namespace korvel::sanitize
