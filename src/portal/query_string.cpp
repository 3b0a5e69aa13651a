#include "portal/query_string.hpp"

#include <functional>

#include "base/error.hpp"
#include "base/text.hpp"

namespace korvel::query_string {

using portal_api::Reply;
using portal_api::text_reply;

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One piece of a pair (key or value) with "+" as a blank and its escapes decoded. A "%" not
// followed by two hexadecimal digits stands for itself, and bytes that are not UTF-8 become
// U+FFFD: decoding itself never fails.
std::string decode_piece(std::string_view piece) {
  std::string out;
  out.reserve(piece.size());
  for (std::size_t i = 0; i < piece.size(); ++i) {
    const char c = piece[i];
    if (c == '+') {
      out.push_back(' ');
      continue;
    }
    if (c == '%' && i + 2 < piece.size() && hex_value(piece[i + 1]) >= 0 &&
        hex_value(piece[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(piece[i + 1]) * 16 + hex_value(piece[i + 2])));
      i += 2;
      continue;
    }
    out.push_back(c);
  }
  return text::is_valid_utf8(out) ? out : text::lossy(out);
}

// Calls `visit` with every decoded pair in order; empty pieces between "&" are passed over.
void for_each_pair(std::string_view query,
                   const std::function<void(const std::string&, std::string&&)>& visit) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    const std::string key = decode_piece(pair.substr(0, eq));
    std::string value =
        eq == std::string_view::npos ? std::string{} : decode_piece(pair.substr(eq + 1));
    visit(key, std::move(value));
  }
}

[[noreturn]] void duplicate(std::string_view key) {
  throw ContextError("duplicate field `" + std::string(key) + "`");
}

}  // namespace

std::uint32_t parse_u32(std::string_view text) {
  if (text.empty()) throw ContextError("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty()) throw ContextError("invalid digit found in string");
  }
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') throw ContextError("invalid digit found in string");
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFF'FFFFull) throw ContextError("number too large to fit in target type");
  }
  return static_cast<std::uint32_t>(value);
}

SsoCheckQuery extract_sso_query(std::string_view query) {
  std::optional<std::string> email;
  for_each_pair(query, [&](const std::string& key, std::string&& value) {
    if (key != "email") return;
    if (email) duplicate(key);
    email = std::move(value);
  });
  if (!email) throw ContextError("missing field `email`");
  return {.email = std::move(*email)};
}

SearchQuery extract_search_query(std::string_view query) {
  SearchQuery out;
  bool seen_limit = false;
  for_each_pair(query, [&](const std::string& key, std::string&& value) {
    if (key == "q") {
      if (out.q) duplicate(key);
      out.q = std::move(value);
    } else if (key == "limit") {
      if (seen_limit) duplicate(key);
      seen_limit = true;
      out.limit = parse_u32(value);
    }
  });
  return out;
}

Reply query_rejection(std::string_view message) {
  return text_reply(400, std::string(kQueryRejectionPrefix) + std::string(message));
}

}  // namespace korvel::query_string
