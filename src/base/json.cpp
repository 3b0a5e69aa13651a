#include "base/json.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <unordered_set>

#include "base/text.hpp"

namespace korvel::json {

std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, offset - line_start};
}

namespace {

// The position after `offset` bytes of a text whose first byte is at `origin`.
TextPosition position_in(std::string_view text, std::size_t offset, TextPosition origin) {
  const auto [line, column] = line_column(text, offset);
  if (line == 1) return {origin.line, origin.column + column};
  return {origin.line + line - 1, column};
}

}  // namespace

void DecodeContext::fail_at(std::string message, std::size_t offset) const {
  if (has_text_ && offset != kNoOffset) {
    const TextPosition at = position_in(text_, offset, origin_);
    message += " at line " + std::to_string(at.line) + " column " + std::to_string(at.column);
  }
  throw ContextError(std::move(message));
}

namespace {

// Rust-style debug quoting of a string, as shown in "invalid type: string \"x\"".
std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static const char* hex = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
          out += "}";
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

std::string float_text(double value) {
  std::string text = write_compact(Value(value));
  if (text.find_first_of(".eE") == std::string::npos && std::isfinite(value)) text += ".0";
  return text;
}

}  // namespace

std::string describe_unexpected(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Null:
      return "null";
    case Node::Kind::Bool:
      return std::string("boolean `") + (node.boolean ? "true" : "false") + "`";
    case Node::Kind::Unsigned:
      return "integer `" + std::to_string(node.unsigned_value) + "`";
    case Node::Kind::Signed:
      return "integer `" + std::to_string(node.signed_value) + "`";
    case Node::Kind::Float:
      return "floating point `" + float_text(node.float_value) + "`";
    case Node::Kind::String:
      return "string " + debug_quote(node.text);
    case Node::Kind::Array:
      return "sequence";
    case Node::Kind::Object:
      return "map";
  }
  return "value";
}

void DecodeContext::invalid_type(const Node& node, std::string_view expected) const {
  fail_after(node,
             "invalid type: " + describe_unexpected(node) + ", expected " + std::string(expected));
}

void DecodeContext::invalid_value(const Node& node, std::string_view expected) const {
  fail_after(node,
             "invalid value: " + describe_unexpected(node) + ", expected " + std::string(expected));
}

std::string_view DecodeContext::source_text(const Node& node) const {
  if (!has_text_ || node.start == kNoOffset || node.end > text_.size()) return {};
  return text_.substr(node.start, node.end - node.start);
}

void reject_duplicate_members(const Node& node, const DecodeContext& ctx) {
  if (node.kind == Node::Kind::Array) {
    for (const Node& item : node.items) reject_duplicate_members(item, ctx);
    return;
  }
  if (node.kind != Node::Kind::Object) return;
  std::unordered_set<std::string_view> keys;
  for (std::size_t m = 0; m < node.members.size(); ++m) {
    const auto& [key, value] = node.members[m];
    if (!keys.insert(key).second) {
      ctx.fail_at("duplicate field `" + key + "`",
                  m < node.key_ends.size() ? node.key_ends[m] : kNoOffset);
    }
    reject_duplicate_members(value, ctx);
  }
}

namespace {

// The text ended inside a value while more of it may follow (a partial parse).
struct NeedMore {};

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}
  // Reads from `pos` of a text that may continue after its end when `partial`: reaching the end
  // then throws NeedMore instead of failing.
  Parser(std::string_view text, std::size_t pos, bool partial, TextPosition origin)
      : text_(text), pos_(pos), partial_(partial), origin_(origin) {}

  // One value at the cursor, inside `enclosing` containers.
  Node parse_next(std::size_t enclosing) { return parse_value(enclosing); }

  Node parse_document() {
    skip_whitespace();
    Node node = parse_value(0);
    skip_whitespace();
    if (pos_ < text_.size()) fail_peek("trailing characters");
    return node;
  }

 private:
  [[noreturn]] void fail_consumed(const char* message, std::size_t consumed) const {
    DecodeContext(text_, origin_).fail_at(message, consumed);
  }
  // The error is reported at the position that includes the byte under the cursor.
  [[noreturn]] void fail_peek(const char* message) const {
    fail_consumed(message, pos_ < text_.size() ? pos_ + 1 : pos_);
  }

  bool at_end() const {
    if (pos_ < text_.size()) return false;
    if (partial_) throw NeedMore{};
    return true;
  }
  unsigned char peek() const { return static_cast<unsigned char>(text_[pos_]); }

  void skip_whitespace() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  Node parse_value(std::size_t depth) {
    if (at_end()) fail_peek("EOF while parsing a value");
    const std::size_t start = pos_;
    Node node;
    switch (peek()) {
      case 'n':
        parse_ident("null");
        node.kind = Node::Kind::Null;
        break;
      case 't':
        parse_ident("true");
        node.kind = Node::Kind::Bool;
        node.boolean = true;
        break;
      case 'f':
        parse_ident("false");
        node.kind = Node::Kind::Bool;
        node.boolean = false;
        break;
      case '"':
        node.kind = Node::Kind::String;
        node.text = parse_string();
        break;
      case '[':
        node = parse_array(depth + 1);
        break;
      case '{':
        node = parse_object(depth + 1);
        break;
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
          node = parse_number();
        } else {
          fail_peek("expected value");
        }
    }
    node.start = start;
    node.end = pos_;
    return node;
  }

  void parse_ident(std::string_view word) {
    ++pos_;  // the first letter was checked by the caller
    for (std::size_t i = 1; i < word.size(); ++i) {
      if (at_end()) fail_peek("EOF while parsing a value");
      if (text_[pos_] != word[i]) {
        ++pos_;
        fail_consumed("expected ident", pos_);
      }
      ++pos_;
    }
  }

  Node parse_number() {
    const std::size_t start = pos_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      ++pos_;
      if (at_end()) fail_peek("EOF while parsing a value");
    }
    if (!(peek() >= '0' && peek() <= '9')) fail_peek("invalid number");
    if (peek() == '0') {
      ++pos_;
      if (!at_end() && peek() >= '0' && peek() <= '9') fail_peek("invalid number");
    } else {
      while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
    }
    bool is_float = false;
    if (!at_end() && peek() == '.') {
      is_float = true;
      ++pos_;
      if (at_end()) fail_peek("EOF while parsing a value");
      if (!(peek() >= '0' && peek() <= '9')) fail_peek("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (at_end()) fail_peek("EOF while parsing a value");
      if (!(peek() >= '0' && peek() <= '9')) fail_peek("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
    }
    const std::string digits(text_.substr(start, pos_ - start));
    Node node;
    if (!is_float) {
      errno = 0;
      if (negative) {
        const long long value = std::strtoll(digits.c_str(), nullptr, 10);
        if (errno == 0) {
          node.kind = Node::Kind::Signed;
          node.signed_value = value;
          return node;
        }
      } else {
        const unsigned long long value = std::strtoull(digits.c_str(), nullptr, 10);
        if (errno == 0) {
          node.kind = Node::Kind::Unsigned;
          node.unsigned_value = value;
          return node;
        }
      }
    }
    errno = 0;
    const double value = std::strtod(digits.c_str(), nullptr);
    if (errno == ERANGE && std::isinf(value)) fail_consumed("number out of range", pos_);
    node.kind = Node::Kind::Float;
    node.float_value = value;
    return node;
  }

  unsigned parse_hex4() {
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) fail_peek("EOF while parsing a string");
      const unsigned char c = peek();
      ++pos_;
      unsigned digit;
      if (c >= '0' && c <= '9')
        digit = c - '0';
      else if (c >= 'a' && c <= 'f')
        digit = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        digit = c - 'A' + 10;
      else
        fail_consumed("invalid escape", pos_);
      value = value * 16 + digit;
    }
    return value;
  }

  std::string parse_string() {
    ++pos_;  // opening quote
    std::string out;
    while (true) {
      if (at_end()) fail_peek("EOF while parsing a string");
      const unsigned char c = peek();
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) {
        ++pos_;
        fail_consumed("control character (\\u0000-\\u001F) found while parsing a string", pos_);
      }
      if (c == '\\') {
        ++pos_;
        if (at_end()) fail_peek("EOF while parsing a string");
        const unsigned char e = peek();
        ++pos_;
        switch (e) {
          case '"':
            out.push_back('"');
            break;
          case '\\':
            out.push_back('\\');
            break;
          case '/':
            out.push_back('/');
            break;
          case 'b':
            out.push_back('\b');
            break;
          case 'f':
            out.push_back('\f');
            break;
          case 'n':
            out.push_back('\n');
            break;
          case 'r':
            out.push_back('\r');
            break;
          case 't':
            out.push_back('\t');
            break;
          case 'u': {
            unsigned cp = parse_hex4();
            if (cp >= 0xDC00 && cp <= 0xDFFF) {
              fail_consumed("lone leading surrogate in hex escape", pos_);
            }
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (partial_ && pos_ + 1 >= text_.size()) throw NeedMore{};
              if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
                fail_consumed("unexpected end of hex escape", pos_);
              }
              pos_ += 2;
              const unsigned low = parse_hex4();
              if (low < 0xDC00 || low > 0xDFFF) fail_consumed("invalid unicode code point", pos_);
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            text::append_utf8(out, cp);
            break;
          }
          default:
            fail_consumed("invalid escape", pos_);
        }
        continue;
      }
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      const std::size_t length = text::utf8_sequence_length(text_, pos_);
      if (length == 0) {
        if (partial_ && text_.size() - pos_ < 4) throw NeedMore{};  // it may be cut off
        ++pos_;
        fail_consumed("invalid unicode code point", pos_);
      }
      out.append(text_.substr(pos_, length));
      pos_ += length;
    }
  }

  Node parse_array(std::size_t depth) {
    if (depth > kMaxDepth) fail_peek("recursion limit exceeded");
    ++pos_;  // '['
    Node node;
    node.kind = Node::Kind::Array;
    skip_whitespace();
    if (at_end()) fail_peek("EOF while parsing a list");
    if (peek() == ']') {
      node.close = pos_;
      ++pos_;
      return node;
    }
    while (true) {
      node.items.push_back(parse_value(depth));
      skip_whitespace();
      if (at_end()) fail_peek("EOF while parsing a list");
      if (peek() == ']') {
        node.close = pos_;
        ++pos_;
        return node;
      }
      if (peek() != ',') fail_peek("expected `,` or `]`");
      ++pos_;
      skip_whitespace();
      if (at_end()) fail_peek("EOF while parsing a value");
      if (peek() == ']') fail_peek("trailing comma");
    }
  }

  Node parse_object(std::size_t depth) {
    if (depth > kMaxDepth) fail_peek("recursion limit exceeded");
    ++pos_;  // '{'
    Node node;
    node.kind = Node::Kind::Object;
    skip_whitespace();
    if (at_end()) fail_peek("EOF while parsing an object");
    if (peek() == '}') {
      node.close = pos_;
      ++pos_;
      return node;
    }
    while (true) {
      if (peek() != '"') fail_peek("key must be a string");
      std::string key = parse_string();
      node.key_ends.push_back(pos_);
      skip_whitespace();
      if (at_end()) fail_peek("EOF while parsing an object");
      if (peek() != ':') fail_peek("expected `:`");
      ++pos_;
      skip_whitespace();
      Node value = parse_value(depth);
      node.members.emplace_back(std::move(key), std::move(value));
      skip_whitespace();
      if (at_end()) fail_peek("EOF while parsing an object");
      if (peek() == '}') {
        node.close = pos_;
        ++pos_;
        return node;
      }
      if (peek() != ',') fail_peek("expected `,` or `}`");
      ++pos_;
      skip_whitespace();
      if (at_end()) fail_peek("EOF while parsing a value");
      if (peek() == '}') fail_peek("trailing comma");
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  bool partial_ = false;
  TextPosition origin_;
};

}  // namespace

Node parse_node(std::string_view text) { return Parser(text).parse_document(); }

Value parse(std::string_view text) { return to_value(parse_node(text)); }

Value to_value(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Null:
      return nullptr;
    case Node::Kind::Bool:
      return node.boolean;
    case Node::Kind::Unsigned:
      return node.unsigned_value;
    case Node::Kind::Signed:
      return node.signed_value;
    case Node::Kind::Float:
      return node.float_value;
    case Node::Kind::String:
      return node.text;
    case Node::Kind::Array: {
      Value out = Value::array();
      for (const Node& item : node.items) out.push_back(to_value(item));
      return out;
    }
    case Node::Kind::Object: {
      Value out = Value::object();
      for (const auto& [key, value] : node.members) out[key] = to_value(value);
      return out;
    }
  }
  return nullptr;
}

Node to_node(const Value& value) {
  Node node;
  switch (value.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      node.kind = Node::Kind::Null;
      break;
    case Value::value_t::boolean:
      node.kind = Node::Kind::Bool;
      node.boolean = value.get<bool>();
      break;
    case Value::value_t::number_unsigned:
      node.kind = Node::Kind::Unsigned;
      node.unsigned_value = value.get<std::uint64_t>();
      break;
    case Value::value_t::number_integer: {
      const auto v = value.get<std::int64_t>();
      if (v >= 0) {
        node.kind = Node::Kind::Unsigned;
        node.unsigned_value = static_cast<std::uint64_t>(v);
      } else {
        node.kind = Node::Kind::Signed;
        node.signed_value = v;
      }
      break;
    }
    case Value::value_t::number_float:
      node.kind = Node::Kind::Float;
      node.float_value = value.get<double>();
      break;
    case Value::value_t::string:
      node.kind = Node::Kind::String;
      node.text = value.get<std::string>();
      break;
    case Value::value_t::array:
      node.kind = Node::Kind::Array;
      for (const auto& item : value) node.items.push_back(to_node(item));
      break;
    case Value::value_t::object:
      node.kind = Node::Kind::Object;
      for (const auto& [key, item] : value.items()) node.members.emplace_back(key, to_node(item));
      break;
    case Value::value_t::binary:
      node.kind = Node::Kind::Null;
      break;
  }
  return node;
}

// ---- streaming ------------------------------------------------------------------------------

namespace {

constexpr std::size_t kStreamChunk = 64 * 1024;

bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

StreamReader::StreamReader(Source source, std::size_t max_value_bytes)
    : source_(std::move(source)), max_value_bytes_(max_value_bytes) {}

void StreamReader::fail(std::string message) const {
  // As the strict reader reports it: at the position that includes the byte under the cursor.
  context().fail_at(std::move(message), pos_ < buffer_.size() ? pos_ + 1 : pos_);
}

void StreamReader::compact() {
  if (pos_ == 0) return;
  const std::string_view taken(buffer_.data(), pos_);
  origin_ = position_in(taken, taken.size(), origin_);
  buffer_.erase(0, pos_);
  pos_ = 0;
}

bool StreamReader::fill(std::size_t wanted) {
  compact();
  bool added = false;
  while (!source_done_ && buffer_.size() < wanted) {
    const std::size_t have = buffer_.size();
    const std::size_t room = std::max(wanted - have, kStreamChunk);
    buffer_.resize(have + room);
    std::size_t got = 0;
    try {
      got = source_(buffer_.data() + have, room);
    } catch (...) {
      buffer_.resize(have);
      throw;
    }
    buffer_.resize(have + got);
    if (got == 0) source_done_ = true;
    added = added || got > 0;
  }
  return added;
}

void StreamReader::skip_whitespace() {
  while (true) {
    while (pos_ < buffer_.size() && is_whitespace(buffer_[pos_])) ++pos_;
    if (pos_ < buffer_.size() || !fill(1)) return;
  }
}

int StreamReader::peek() {
  skip_whitespace();
  return pos_ < buffer_.size() ? static_cast<unsigned char>(buffer_[pos_]) : -1;
}

void StreamReader::open(char bracket, char close, const char* message) {
  const int c = peek();
  if (c < 0) fail("EOF while parsing a value");
  if (c != static_cast<unsigned char>(bracket)) fail(message);
  if (open_.size() + 1 > kMaxDepth) fail("recursion limit exceeded");
  ++pos_;
  open_.push_back(close);
  first_ = true;
}

void StreamReader::begin_array() { open('[', ']', "expected `[`"); }
void StreamReader::begin_object() { open('{', '}', "expected `{`"); }

bool StreamReader::step(char close, const char* eof_message, const char* separator_message) {
  if (open_.empty() || open_.back() != close) {
    throw ContextError(std::string("no open ") + (close == ']' ? "array" : "object") +
                       " to step through");
  }
  const int c = peek();
  if (c < 0) fail(eof_message);
  if (c == static_cast<unsigned char>(close)) {
    ++pos_;
    open_.pop_back();
    first_ = false;  // the container itself was an item of the one around it
    return false;
  }
  if (!first_) {
    if (c != ',') fail(separator_message);
    ++pos_;
    const int next = peek();
    if (next < 0) fail("EOF while parsing a value");
    if (next == static_cast<unsigned char>(close)) fail("trailing comma");
  }
  first_ = false;
  return true;
}

bool StreamReader::next_element() {
  return step(']', "EOF while parsing a list", "expected `,` or `]`");
}

std::optional<std::string> StreamReader::next_member() {
  if (!step('}', "EOF while parsing an object", "expected `,` or `}`")) return std::nullopt;
  if (peek() != '"') fail("key must be a string");
  std::string key = std::move(next_value().text);
  const int c = peek();
  if (c < 0) fail("EOF while parsing an object");
  if (c != ':') fail("expected `:`");
  ++pos_;
  return key;
}

Node StreamReader::next_value() {
  if (peek() < 0) fail("EOF while parsing a value");
  compact();
  while (true) {
    try {
      Node node = Parser(buffer_, pos_, !source_done_, origin_).parse_next(open_.size());
      if (node.end - node.start > max_value_bytes_) break;
      pos_ = node.end;
      return node;
    } catch (const NeedMore&) {
      // A value of at most the bound ends within one byte more than the bound.
      const std::size_t have = buffer_.size() - pos_;
      if (have > max_value_bytes_) break;
      fill(std::min(std::max(2 * have, kStreamChunk), max_value_bytes_ + 1));
    }
  }
  fail("value larger than " + std::to_string(max_value_bytes_) + " bytes");
}

void StreamReader::finish() {
  if (peek() >= 0) fail("trailing characters");
}

// ---- writing --------------------------------------------------------------------------------

namespace {

template <class J>
std::string dump(const J& value, int indent, InvalidUtf8 invalid = InvalidUtf8::Fail) {
  try {
    return value.dump(
        indent, ' ', false,
        invalid == InvalidUtf8::Replace ? J::error_handler_t::replace : J::error_handler_t::strict);
  } catch (const nlohmann::json::exception& error) {
    throw ContextError("JSON text is not valid UTF-8");
  }
}

// A string as the library writes it without blanks, escaping only what JSON requires: `"`, `\`
// and the control characters below U+0020 (the five short forms, else `\u00xx`). Text that is not
// valid UTF-8 is left to the library, which refuses or replaces it as `invalid` says. The
// library's own writer decodes every byte; an answer holding a whole file spends most of its
// writing time there.
template <class J>
void append_string(std::string_view text, std::string& out, InvalidUtf8 invalid) {
  if (!text::is_valid_utf8(text)) {
    out += dump(J(std::string(text)), -1, invalid);
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

// The compact form, byte for byte the library's (`dump()` with the same error handling), built
// by one walk: objects and arrays here, strings by append_string, numbers, booleans and null by
// the library.
template <class J>
void append_compact(const J& value, std::string& out, InvalidUtf8 invalid) {
  if (value.is_object()) {
    out += '{';
    bool first = true;
    for (auto member = value.begin(); member != value.end(); ++member) {
      if (!first) out += ',';
      first = false;
      append_string<J>(member.key(), out, invalid);
      out += ':';
      append_compact(member.value(), out, invalid);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const J& element : value) {
      if (!first) out += ',';
      first = false;
      append_compact(element, out, invalid);
    }
    out += ']';
  } else if (value.is_string()) {
    append_string<J>(value.template get_ref<const std::string&>(), out, invalid);
  } else {
    out += dump(value, -1, invalid);
  }
}

}  // namespace

std::string write_compact(const Value& value, InvalidUtf8 invalid) {
  std::string out;
  append_compact(value, out, invalid);
  return out;
}
std::string write_compact(const Ordered& value, InvalidUtf8 invalid) {
  std::string out;
  append_compact(value, out, invalid);
  return out;
}
std::string write_pretty(const Value& value) { return dump(value, 2); }
std::string write_pretty(const Ordered& value) { return dump(value, 2); }

}  // namespace korvel::json
