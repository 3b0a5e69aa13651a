#pragma once
// UTF-8 text helpers: cuts that end on whole characters, code-point counts and padding,
// lossy conversion of bytes and paths for display, white-space trimming and lower-casing.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::text {

// Length of the well-formed UTF-8 sequence starting at `pos`, or 0 when it is not well formed.
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos);
bool is_valid_utf8(std::string_view text);

// The longest prefix of at most `max_bytes` bytes that ends on a whole character.
std::string_view cut_bytes(std::string_view text, std::size_t max_bytes);
// The first `max_chars` characters (code points); a shorter text is returned whole.
std::string_view cut_chars(std::string_view text, std::size_t max_chars);
// Number of code points (invalid bytes count one each).
std::size_t char_count(std::string_view text);

// Pads with spaces on the right (or left) to `width` code points; a longer text stays whole.
std::string pad_right(std::string_view text, std::size_t width);
std::string pad_left(std::string_view text, std::size_t width);

// Replaces every ill-formed subsequence with U+FFFD.
std::string lossy(std::string_view bytes);
// A path as display text, lossily where it is not valid UTF-8.
std::string path_text(const std::filesystem::path& path);

// Unicode White_Space trimming (as in "remove leading and trailing white space").
bool is_unicode_space(char32_t cp);
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Full Unicode lower-casing (root locale) of valid UTF-8; invalid input is lower-cased lossily.
// Text beyond ASCII loads ICU on first use: throws ContextError "ICU is unavailable: ..." without it.
std::string to_lower(std::string_view text);
// ASCII-only lower-casing.
std::string to_lower_ascii(std::string_view text);

std::vector<std::string_view> split(std::string_view text, char separator);
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);
// Splits into lines at "\n", dropping one "\r" before it; a final line end yields no empty line.
std::vector<std::string_view> lines(std::string_view text);

// Decodes the code point at `pos` (U+FFFD for an invalid byte) and advances `pos`.
char32_t next_code_point(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t cp);

}  // namespace korvel::text
