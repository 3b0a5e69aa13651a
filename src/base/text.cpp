#include "base/text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/error.hpp"
#include "base/libicu.hpp"

namespace korvel::text {

std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return 0;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return 1;
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (pos + length > text.size()) return 0;
  if (byte(pos + 1) < low || byte(pos + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) return 0;
  }
  return length;
}

namespace {

// Whether the 8 bytes at `at` are all ASCII: source text is mostly ASCII, and a word at a time
// takes it eight times faster than a byte at a time.
bool ascii_word(const char* at) {
  std::uint64_t word;
  std::memcpy(&word, at, sizeof word);
  return (word & 0x8080808080808080u) == 0;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (pos + 8 <= text.size() && ascii_word(text.data() + pos)) {
      pos += 8;
      continue;
    }
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const std::size_t length = utf8_sequence_length(text, pos);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

namespace {
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
}  // namespace

std::string_view cut_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  while (end > 0 && is_continuation(text[end])) --end;
  return text.substr(0, end);
}

std::string_view cut_chars(std::string_view text, std::size_t max_chars) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max_chars && pos < text.size(); ++n) {
    if (max_chars - n >= 8 && pos + 8 <= text.size() && ascii_word(text.data() + pos)) {
      pos += 8;
      n += 7;
      continue;
    }
    next_code_point(text, pos);
  }
  return text.substr(0, pos);
}

std::size_t char_count(std::string_view text) {
  std::size_t pos = 0, n = 0;
  while (pos < text.size()) {
    if (pos + 8 <= text.size() && ascii_word(text.data() + pos)) {
      pos += 8;
      n += 8;
      continue;
    }
    next_code_point(text, pos);
    ++n;
  }
  return n;
}

namespace {

// ICU's table, or null when it cannot be loaded (the loader logged why): a width must never fail
// a line, so without ICU every code point counts one column.
const libicu::Api* icu_or_null() {
  static const libicu::Api* const icu = []() -> const libicu::Api* {
    try {
      return &libicu::api();
    } catch (const ContextError&) {
      return nullptr;
    }
  }();
  return icu;
}

}  // namespace

std::size_t code_point_width(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return 0;
  if (cp < 0x300) return 1;  // no marks, wide or format characters below U+0300 but U+00AD
  const libicu::Api* icu = icu_or_null();
  if (icu == nullptr) return 1;
  const auto category = static_cast<UCharCategory>(icu->u_charType(static_cast<UChar32>(cp)));
  if (category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK || category == U_FORMAT_CHAR) {
    return 0;
  }
  const int32_t hangul =
      icu->u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_HANGUL_SYLLABLE_TYPE);
  if (hangul == U_HST_VOWEL_JAMO || hangul == U_HST_TRAILING_JAMO) return 0;
  const int32_t east_asian =
      icu->u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_EAST_ASIAN_WIDTH);
  return east_asian == U_EA_WIDE || east_asian == U_EA_FULLWIDTH ? 2 : 1;
}

std::size_t display_width(std::string_view text) {
  std::size_t pos = 0, width = 0;
  while (pos < text.size()) width += code_point_width(next_code_point(text, pos));
  return width;
}

std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  const std::size_t shown = display_width(text);
  if (shown < width) out.append(width - shown, ' ');
  return out;
}

std::string pad_left(std::string_view text, std::size_t width) {
  const std::size_t shown = display_width(text);
  std::string out;
  if (shown < width) out.append(width - shown, ' ');
  out.append(text);
  return out;
}

char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const unsigned char b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  const std::size_t length = utf8_sequence_length(text, pos);
  if (length == 0) {
    ++pos;
    return 0xFFFD;
  }
  char32_t cp = b0 & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
  for (std::size_t i = 1; i < length; ++i) {
    cp = (cp << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  }
  pos += length;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const unsigned char b0 = static_cast<unsigned char>(bytes[pos]);
    if (b0 < 0x80) {
      out.push_back(static_cast<char>(b0));
      ++pos;
      continue;
    }
    const std::size_t length = utf8_sequence_length(bytes, pos);
    if (length > 0) {
      out.append(bytes.substr(pos, length));
      pos += length;
      continue;
    }
    // Replace the maximal prefix of a valid sequence (at least one byte) by one U+FFFD.
    std::size_t skip = 1;
    std::size_t want = b0 >= 0xF0 && b0 <= 0xF4   ? 4
                       : b0 >= 0xE0 && b0 <= 0xEF ? 3
                       : b0 >= 0xC2 && b0 <= 0xDF ? 2
                                                  : 1;
    while (skip < want && pos + skip < bytes.size() && is_continuation(bytes[pos + skip])) {
      const unsigned char b1 = static_cast<unsigned char>(bytes[pos + 1]);
      if (skip == 1) {
        if ((b0 == 0xE0 && b1 < 0xA0) || (b0 == 0xED && b1 > 0x9F) || (b0 == 0xF0 && b1 < 0x90) ||
            (b0 == 0xF4 && b1 > 0x8F)) {
          break;
        }
      }
      ++skip;
    }
    out += "\xEF\xBF\xBD";
    pos += skip;
  }
  return out;
}

std::string path_text(const std::filesystem::path& path) { return lossy(path.native()); }

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Appends `cp` as printable shows it: a control character (tab excepted, and line feed with
// `keep_newline`) escaped, anything else as UTF-8.
void append_printable(std::string& out, char32_t cp, bool keep_newline) {
  const bool c0 = cp < 0x20 || cp == 0x7F;
  const bool c1 = cp >= 0x80 && cp < 0xA0;
  if ((!c0 && !c1) || cp == '\t' || (keep_newline && cp == '\n')) {
    append_utf8(out, cp);
    return;
  }
  out += c0 ? "\\x" : "\\u00";
  out.push_back(kHex[(cp >> 4) & 0xF]);
  out.push_back(kHex[cp & 0xF]);
}

std::string printable_text(std::string_view text, bool keep_newline) {
  std::string out;
  out.reserve(text.size());
  const std::string valid = lossy(text);
  std::size_t pos = 0;
  while (pos < valid.size()) append_printable(out, next_code_point(valid, pos), keep_newline);
  return out;
}

// Line breaks as blanks and "|" escaped, so that the text stays within one table cell; then
// printable. `also` is escaped with a backslash too.
std::string one_cell(std::string_view text, std::string_view also) {
  std::string flat;
  flat.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      flat += ' ';
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '|' || also.find(c) != std::string_view::npos) {
      flat += '\\';
      flat += c;
    } else {
      flat += c;
    }
  }
  return printable_text(flat, false);
}

}  // namespace

std::string printable(std::string_view text) { return printable_text(text, false); }

std::string printable_lines(std::string_view text) { return printable_text(text, true); }

std::string printable_path(const std::filesystem::path& path) { return printable(path.native()); }

std::string markdown_cell(std::string_view text) { return one_cell(text, "`"); }

std::string markdown_code_cell(std::string_view text) {
  const std::string inner = one_cell(text, "");
  std::size_t longest = 0;
  for (std::size_t run = 0, i = 0; i < inner.size(); ++i) {
    run = inner[i] == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  const std::string fence(longest + 1, '`');
  // A blank keeps a backtick at either end from joining the fence; the reader strips one each.
  const bool pad = !inner.empty() && (inner.front() == '`' || inner.back() == '`');
  return fence + (pad ? " " : "") + inner + (pad ? " " : "") + fence;
}

bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!is_unicode_space(next_code_point(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && is_continuation(text[start])) --start;
    std::size_t probe = start;
    const char32_t cp = next_code_point(text, probe);
    if (probe != end || !is_unicode_space(cp)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string to_lower(std::string_view text) {
  const std::string valid = is_valid_utf8(text) ? std::string(text) : lossy(text);
  bool ascii = true;
  for (unsigned char c : valid) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return to_lower_ascii(valid);
  // Loads ICU on first use; throws ContextError when it cannot be loaded, as lower-casing only
  // the ASCII letters would give keys that never match those written with ICU.
  const libicu::Api& icu = libicu::api();
  UErrorCode status = U_ZERO_ERROR;
  std::vector<UChar> wide(valid.size() + 1);
  int32_t wide_length = 0;
  icu.u_strFromUTF8(wide.data(), static_cast<int32_t>(wide.size()), &wide_length, valid.data(),
                    static_cast<int32_t>(valid.size()), &status);
  if (U_FAILURE(status)) return to_lower_ascii(valid);
  std::vector<UChar> lower(static_cast<std::size_t>(wide_length) * 3 + 1);
  status = U_ZERO_ERROR;
  const int32_t lower_length = icu.u_strToLower(lower.data(), static_cast<int32_t>(lower.size()),
                                                wide.data(), wide_length, "", &status);
  if (U_FAILURE(status)) return to_lower_ascii(valid);
  std::string out(static_cast<std::size_t>(lower_length) * 3 + 1, '\0');
  int32_t out_length = 0;
  status = U_ZERO_ERROR;
  icu.u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_length, lower.data(),
                  lower_length, &status);
  if (U_FAILURE(status)) return to_lower_ascii(valid);
  out.resize(static_cast<std::size_t>(out_length));
  return out;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(text);
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(from, start);
    if (at == std::string_view::npos) break;
    out.append(text.substr(start, at - start));
    out.append(to);
    start = at + from.size();
  }
  out.append(text.substr(start));
  return out;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (next != text.size() || end != text.size()) {
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    out.push_back(line);
    start = next;
  }
  return out;
}

}  // namespace korvel::text
