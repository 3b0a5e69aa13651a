#include "core/index/dedup.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/text.hpp"

namespace korvel::dedup {

namespace {

// Unicode White_Space spelled out: RE2's \s covers ASCII only.
constexpr std::string_view kSpace =
    R"([\t\n\v\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}])";

const RE2& definition_pattern() {
  static const RE2 pattern("(?m)^(pub" + std::string(kSpace) + "+)?(struct|class|enum|interface)" +
                           std::string(kSpace) + "+([A-Za-z0-9_]+)" + std::string(kSpace) + "*\\{");
  return pattern;
}

const RE2& header_pattern() {
  static const RE2 pattern("### \U0001F4C1 Focal File: `([^`]+)`");
  return pattern;
}

std::size_t offset_in(std::string_view text, const re2::StringPiece& match) {
  return static_cast<std::size_t>(match.data() - text.data());
}

struct FocalFile {
  std::size_t position;
  std::string name;
};

// One header match from `pos`: where it starts and the file it names (the text between the
// backticks). Moves `pos` past the match; nothing when there is no further header.
std::optional<FocalFile> focal_file_name(std::string_view text, std::size_t& pos) {
  re2::StringPiece groups[2];
  if (!header_pattern().Match(re2::StringPiece(text.data(), text.size()), pos, text.size(),
                              RE2::UNANCHORED, groups, 2)) {
    return std::nullopt;
  }
  const std::size_t start = offset_in(text, groups[0]);
  pos = start + groups[0].size();
  return FocalFile{start, std::string(groups[1].data(), groups[1].size())};
}

std::vector<FocalFile> focal_files(std::string_view text) {
  std::vector<FocalFile> files;
  std::size_t pos = 0;
  while (auto file = focal_file_name(text, pos)) files.push_back(std::move(*file));
  return files;
}

// The closing brace of the body opened by the '{' at a given position: the first '}' that
// brings the depth, counted from 1 after that brace, to 0.
//
// A body that never closes would be scanned to the end of the text, and so would every later
// unclosed body: quadratic for a text with many cut-off definitions. So the first scan that
// reaches the end instead pairs every brace from there on in one stack pass; later queries in
// that range are lookups. The pairing gives the same answers as the depth count because a '{'
// is paired with the first '}' after it whose depth from it reaches 0.
class BraceMatcher {
 public:
  explicit BraceMatcher(std::string_view text) : text_(text) {}

  std::optional<std::size_t> closing(std::size_t open) {
    if (indexed_ && open >= indexed_from_) return lookup(open);
    int depth = 1;
    for (std::size_t i = open + 1; i < text_.size(); ++i) {
      if (text_[i] == '{') {
        ++depth;
      } else if (text_[i] == '}' && --depth == 0) {
        return i;
      }
    }
    index_from(open);
    return std::nullopt;
  }

 private:
  static constexpr std::size_t kUnclosed = static_cast<std::size_t>(-1);

  void index_from(std::size_t start) {
    indexed_ = true;
    indexed_from_ = start;
    opens_.clear();
    closes_.clear();
    std::vector<std::size_t> stack;
    for (std::size_t i = start; i < text_.size(); ++i) {
      if (text_[i] == '{') {
        stack.push_back(opens_.size());
        opens_.push_back(i);
        closes_.push_back(kUnclosed);
      } else if (text_[i] == '}' && !stack.empty()) {
        closes_[stack.back()] = i;
        stack.pop_back();
      }
    }
  }

  std::optional<std::size_t> lookup(std::size_t open) const {
    const auto it = std::lower_bound(opens_.begin(), opens_.end(), open);
    if (it == opens_.end() || *it != open) return std::nullopt;
    const std::size_t close = closes_[static_cast<std::size_t>(it - opens_.begin())];
    if (close == kUnclosed) return std::nullopt;
    return close;
  }

  std::string_view text_;
  bool indexed_ = false;
  std::size_t indexed_from_ = 0;
  std::vector<std::size_t> opens_;   // positions of '{' from indexed_from_, ascending
  std::vector<std::size_t> closes_;  // the paired '}' of each, or kUnclosed
};

// "{name}:{body}" with every Unicode white-space character removed from the body. Other bytes,
// ill-formed ones included, are kept as they are so distinct bodies never share a key.
std::string definition_key(std::string_view name, std::string_view body) {
  std::string key;
  key.reserve(name.size() + 1 + body.size());
  key.append(name);
  key.push_back(':');
  std::size_t pos = 0;
  while (pos < body.size()) {
    const std::size_t start = pos;
    const char32_t cp = text::next_code_point(body, pos);
    if (!text::is_unicode_space(cp)) key.append(body.substr(start, pos - start));
  }
  return key;
}

}  // namespace

std::string deduplicate_symbol_bodies(std::string_view text) {
  const RE2& definition = definition_pattern();
  if (!definition.ok()) return std::string(text);
  if (!header_pattern().ok()) fail_fast("focal file header pattern compiles");

  const std::vector<FocalFile> files = focal_files(text);
  std::size_t next_file = 0;
  const std::string* current_file = nullptr;

  std::unordered_map<std::string, std::string> seen;
  BraceMatcher braces(text);
  std::string out;
  out.reserve(text.size());
  std::size_t resume = 0;

  const re2::StringPiece input(text.data(), text.size());
  re2::StringPiece groups[4];
  std::size_t pos = 0;
  while (pos < text.size() &&
         definition.Match(input, pos, text.size(), RE2::UNANCHORED, groups, 4)) {
    const std::size_t start = offset_in(text, groups[0]);
    const std::size_t open = start + groups[0].size() - 1;  // the match ends at its '{'
    pos = open + 1;
    if (start < resume) continue;  // inside a definition already handled
    const auto close = braces.closing(open);
    if (!close) continue;

    while (next_file < files.size() && files[next_file].position <= start) {
      current_file = &files[next_file++].name;
    }
    const std::string_view file = current_file ? std::string_view(*current_file) : "shared";
    const std::string_view header = text::trim(text.substr(start, open - start));
    const std::string_view name(groups[3].data(), groups[3].size());
    const std::string_view body = text.substr(open + 1, *close - open - 1);

    out.append(text.substr(resume, start - resume));
    auto [entry, inserted] = seen.try_emplace(definition_key(name, body), file);
    if (inserted) {
      out.append(text.substr(start, *close + 1 - start));
    } else {
      out.append(header);
      out.append(" { /* [Symbol body identical to ");
      out.append(entry->second);
      out.append("::");
      out.append(name);
      out.append(" - Deduplicated to save tokens] */ }");
    }
    resume = *close + 1;
  }
  out.append(text.substr(resume));
  return out;
}

}  // namespace korvel::dedup
