#pragma once
// Strict JSON reading and the two writers shared by every module.
//
// Reading. `parse` reads one JSON value followed by nothing but white space into a generic
// `Value`. `decode<T>` reads a record (a struct that declares `json_fields()`) either from text or
// from a generic value:
//   - members are read by name, undeclared members are ignored, a member given twice is an error
//     ("duplicate field `x`"), a missing required member is an error ("missing field `x`");
//     generic values held by a record reject a member given twice in any of their objects;
//   - an array of the members' values in declaration order is accepted in place of the object;
//     one with more elements than the record has members is an error ("invalid length 5");
//   - integer kinds are range-checked ("invalid value: integer `-1`, expected u32"); `-0` is 0;
//   - errors read from text end with " at line L column C"; errors read from a value have none.
// Objects nest at most 128 deep ("recursion limit exceeded").
//
// Streaming. `StreamReader` reads one document from a byte source in bounded memory: the caller
// steps through its arrays and objects, and each value it takes is read whole by the same strict
// reader, so a document of any size can be read one element at a time.
//
// Writing. Records are written with their members in declaration order (`encode` gives an
// `Ordered` value); generic values (`Value`) have their members in ascending byte order of the
// keys. `write_compact` has no blanks between tokens; `write_pretty` indents by two spaces. Only
// '"', '\' and control characters are escaped (as lower-case \u00xx where no short form exists);
// non-ASCII text is written raw and '/' is not escaped. Text that is not valid UTF-8 fails the
// write ("JSON text is not valid UTF-8") unless the caller asks for U+FFFD in its place.
//
// A record declares its members like this:
//
//   struct Point {
//     std::int64_t x = 0;
//     std::optional<std::string> label;
//     static constexpr std::string_view json_name = "Point";
//     static auto json_fields() {
//       return std::make_tuple(json::field("x", &Point::x),
//                              json::optional_field("label", &Point::label));
//     }
//   };
//
// Other types get a `json::Codec<T>` specialisation with `expected()`, `decode` and `encode`.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/text.hpp"
#include "base/time.hpp"

namespace korvel::json {

using Value = nlohmann::json;            // generic values: keys in ascending order
using Ordered = nlohmann::ordered_json;  // records: members in declaration order

inline constexpr std::size_t kMaxDepth = 128;
inline constexpr std::size_t kNoOffset = static_cast<std::size_t>(-1);

// One parsed JSON value with the byte offsets its diagnostics need. Object members keep their
// order and their duplicates. Nodes built from a `Value` carry no offsets.
struct Node {
  enum class Kind { Null, Bool, Unsigned, Signed, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
  std::string text;
  std::vector<Node> items;
  std::vector<std::pair<std::string, Node>> members;
  std::vector<std::size_t> key_ends;  // per member: offset just after the key's closing quote
  std::size_t start = kNoOffset;      // offset of the first byte
  std::size_t end = kNoOffset;        // offset just after the last byte
  std::size_t close = kNoOffset;      // containers: offset of the closing bracket
};

// A place in a text as "line L column C" reports it: the line (from 1) and the bytes before it on
// that line.
struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 0;
};

// Where decoding errors are reported: the source text (empty when decoding a value). `origin` is
// the position of the text's first byte in a larger document it was cut from.
class DecodeContext {
 public:
  DecodeContext() = default;
  explicit DecodeContext(std::string_view text, TextPosition origin = {})
      : text_(text), has_text_(true), origin_(origin) {}

  // An error whose message ends with " at line L column C" when `offset` is known in the text.
  // `offset` counts the bytes consumed so far (the serde-style "position after").
  [[noreturn]] void fail_at(std::string message, std::size_t offset) const;
  [[noreturn]] void fail_after(const Node& node, std::string message) const {
    fail_at(std::move(message), node.end);
  }
  [[noreturn]] void invalid_type(const Node& node, std::string_view expected) const;
  [[noreturn]] void invalid_value(const Node& node, std::string_view expected) const;

  // The node's own text in the source (a number as written); empty when decoding a value.
  std::string_view source_text(const Node& node) const;

 private:
  std::string_view text_;
  bool has_text_ = false;
  TextPosition origin_;
};

// "line L column C" position of the text after `offset` bytes have been consumed.
std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset);

// How a value shows in an "invalid type" message: `string "x"`, `integer `5``, `null`, `map`...
std::string describe_unexpected(const Node& node);

// Parses `text` as exactly one JSON value with nothing but white space after it.
// Throws ContextError with the reader's message (with position) on any syntax problem.
Node parse_node(std::string_view text);
Value parse(std::string_view text);

Node to_node(const Value& value);
Value to_value(const Node& node);

enum class InvalidUtf8 {
  Fail,     // ContextError "JSON text is not valid UTF-8"
  Replace,  // each ill-formed sequence written as U+FFFD
};

std::string write_compact(const Value& value, InvalidUtf8 invalid = InvalidUtf8::Fail);
std::string write_compact(const Ordered& value, InvalidUtf8 invalid = InvalidUtf8::Fail);
std::string write_pretty(const Value& value);
std::string write_pretty(const Ordered& value);

// ---- codecs ---------------------------------------------------------------------------------

template <class T, class = void>
struct Codec;

template <class T>
concept Record = requires {
  T::json_fields();
  T::json_name;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <>
struct Codec<std::string> {
  static std::string expected() { return "a string"; }
  static std::string decode(const Node& node, const DecodeContext& ctx) {
    if (node.kind != Node::Kind::String) ctx.invalid_type(node, expected());
    return node.text;
  }
  static Ordered encode(const std::string& value) { return value; }
};

template <>
struct Codec<bool> {
  static std::string expected() { return "a boolean"; }
  static bool decode(const Node& node, const DecodeContext& ctx) {
    if (node.kind != Node::Kind::Bool) ctx.invalid_type(node, expected());
    return node.boolean;
  }
  static Ordered encode(bool value) { return value; }
};

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct Codec<T> {
  static std::string expected() {
    return std::string(std::is_signed_v<T> ? "i" : "u") + std::to_string(sizeof(T) * 8);
  }
  static T decode(const Node& node, const DecodeContext& ctx) {
    if (node.kind == Node::Kind::Unsigned) {
      if (node.unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        ctx.invalid_value(node, expected());
      }
      return static_cast<T>(node.unsigned_value);
    }
    if (node.kind == Node::Kind::Signed) {
      if constexpr (std::is_unsigned_v<T>) {
        if (node.signed_value != 0) ctx.invalid_value(node, expected());  // `-0` is 0
        return 0;
      } else {
        if (node.signed_value < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            node.signed_value > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
          ctx.invalid_value(node, expected());
        }
        return static_cast<T>(node.signed_value);
      }
    }
    ctx.invalid_type(node, expected());
  }
  static Ordered encode(T value) { return value; }
};

template <>
struct Codec<double> {
  static std::string expected() { return "f64"; }
  static double decode(const Node& node, const DecodeContext& ctx) {
    switch (node.kind) {
      case Node::Kind::Float:
        return node.float_value;
      case Node::Kind::Unsigned:
        return static_cast<double>(node.unsigned_value);
      case Node::Kind::Signed:
        return static_cast<double>(node.signed_value);
      default:
        ctx.invalid_type(node, expected());
    }
  }
  static Ordered encode(double value) { return value; }
};

// Throws "duplicate field `x`" for the first member, in text order, that repeats a key of its
// object anywhere inside `node`.
void reject_duplicate_members(const Node& node, const DecodeContext& ctx);

// Any JSON value. Fails only for an object that gives a member twice, which a generic value
// cannot hold.
template <>
struct Codec<Value> {
  static std::string expected() { return "any valid JSON value"; }
  static Value decode(const Node& node, const DecodeContext& ctx) {
    reject_duplicate_members(node, ctx);
    return to_value(node);
  }
  static Ordered encode(const Value& value) { return Ordered(value); }
};

template <class T>
struct Codec<std::optional<T>> {
  static std::string expected() { return Codec<T>::expected(); }
  static std::optional<T> decode(const Node& node, const DecodeContext& ctx) {
    if (node.kind == Node::Kind::Null) return std::nullopt;
    return Codec<T>::decode(node, ctx);
  }
  static Ordered encode(const std::optional<T>& value) {
    if (!value) return nullptr;
    return Codec<T>::encode(*value);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static std::string expected() { return "a sequence"; }
  static std::vector<T> decode(const Node& node, const DecodeContext& ctx) {
    if (node.kind != Node::Kind::Array) ctx.invalid_type(node, expected());
    std::vector<T> out;
    out.reserve(node.items.size());
    for (const Node& item : node.items) out.push_back(Codec<T>::decode(item, ctx));
    return out;
  }
  static Ordered encode(const std::vector<T>& values) {
    Ordered out = Ordered::array();
    for (const T& value : values) out.push_back(Codec<T>::encode(value));
    return out;
  }
};

// ---- record members -------------------------------------------------------------------------

enum class Presence {
  Required,      // missing: "missing field `x`"
  Optional,      // std::optional member: missing means none; written as null when none
  OptionalSkip,  // std::optional member: missing means none; not written when none
  Defaulted,     // missing: the default; always written
};

template <class Owner, class Member, class DefaultFn = std::nullptr_t>
struct FieldSpec {
  using default_type = DefaultFn;
  std::string_view name;
  Member Owner::*member;
  Presence presence;
  DefaultFn make_default;
};

template <class Owner, class Member>
constexpr auto field(std::string_view name, Member Owner::*member) {
  return FieldSpec<Owner, Member>{name, member, Presence::Required, nullptr};
}

template <class Owner, class Member>
constexpr auto optional_field(std::string_view name, Member Owner::*member) {
  static_assert(is_optional<Member>::value, "optional_field needs a std::optional member");
  return FieldSpec<Owner, Member>{name, member, Presence::Optional, nullptr};
}

template <class Owner, class Member>
constexpr auto skip_none_field(std::string_view name, Member Owner::*member) {
  static_assert(is_optional<Member>::value, "skip_none_field needs a std::optional member");
  return FieldSpec<Owner, Member>{name, member, Presence::OptionalSkip, nullptr};
}

template <class Owner, class Member, class DefaultFn>
constexpr auto default_field(std::string_view name, Member Owner::*member, DefaultFn make_default) {
  return FieldSpec<Owner, Member, DefaultFn>{name, member, Presence::Defaulted, make_default};
}

template <Record T>
struct Codec<T> {
  static std::string expected() { return "struct " + std::string(T::json_name); }

  static T decode(const Node& node, const DecodeContext& ctx) {
    if (node.kind == Node::Kind::Object) return decode_object(node, ctx);
    if (node.kind == Node::Kind::Array) return decode_array(node, ctx);
    ctx.invalid_type(node, expected());
  }

  static Ordered encode(const T& record) {
    Ordered out = Ordered::object();
    std::apply([&](const auto&... spec) { (encode_member(out, record, spec), ...); },
               T::json_fields());
    return out;
  }

 private:
  static constexpr std::size_t field_count() {
    return std::tuple_size_v<decltype(T::json_fields())>;
  }

  template <class Spec>
  static void encode_member(Ordered& out, const T& record, const Spec& spec) {
    const auto& value = record.*(spec.member);
    using Member = std::remove_cvref_t<decltype(value)>;
    if constexpr (is_optional<Member>::value) {
      if (spec.presence == Presence::OptionalSkip && !value) return;
    }
    out[std::string(spec.name)] = Codec<Member>::encode(value);
  }

  template <class Spec>
  static void fill_missing(T& record, const Spec& spec, const Node& node,
                           const DecodeContext& ctx) {
    using Member = std::remove_cvref_t<decltype(record.*(spec.member))>;
    if constexpr (!std::is_same_v<typename Spec::default_type, std::nullptr_t>) {
      record.*(spec.member) = static_cast<Member>(spec.make_default());
    } else if constexpr (is_optional<Member>::value) {
      record.*(spec.member) = std::nullopt;
    } else {
      ctx.fail_at("missing field `" + std::string(spec.name) + "`", node.end);
    }
  }

  static T decode_object(const Node& node, const DecodeContext& ctx) {
    T record{};
    bool seen[field_count() > 0 ? field_count() : 1] = {};
    const auto specs = T::json_fields();
    for (std::size_t m = 0; m < node.members.size(); ++m) {
      const auto& [key, value] = node.members[m];
      std::size_t index = 0;
      std::apply(
          [&](const auto&... spec) {
            bool matched = false;
            (
                [&] {
                  if (matched) return;
                  if (spec.name == key) {
                    matched = true;
                    if (seen[index]) {
                      ctx.fail_at("duplicate field `" + key + "`",
                                  m < node.key_ends.size() ? node.key_ends[m] : kNoOffset);
                    }
                    seen[index] = true;
                    using Member = std::remove_cvref_t<decltype(record.*(spec.member))>;
                    record.*(spec.member) = Codec<Member>::decode(value, ctx);
                  } else {
                    ++index;
                  }
                }(),
                ...);
          },
          specs);
    }
    std::size_t index = 0;
    std::apply(
        [&](const auto&... spec) {
          (
              [&] {
                if (!seen[index]) fill_missing(record, spec, node, ctx);
                ++index;
              }(),
              ...);
        },
        specs);
    return record;
  }

  static T decode_array(const Node& node, const DecodeContext& ctx) {
    T record{};
    std::size_t index = 0;
    const auto specs = T::json_fields();
    std::apply(
        [&](const auto&... spec) {
          (
              [&] {
                using Member = std::remove_cvref_t<decltype(record.*(spec.member))>;
                if (index < node.items.size()) {
                  record.*(spec.member) = Codec<Member>::decode(node.items[index], ctx);
                } else if constexpr (!std::is_same_v<
                                         typename std::remove_cvref_t<decltype(spec)>::default_type,
                                         std::nullptr_t>) {
                  record.*(spec.member) = static_cast<Member>(spec.make_default());
                } else {
                  ctx.fail_at("invalid length " + std::to_string(index) + ", expected " +
                                  expected() + " with " + std::to_string(field_count()) +
                                  " elements",
                              node.close);
                }
                ++index;
              }(),
              ...);
        },
        specs);
    if (node.items.size() > field_count()) {
      if (node.items[field_count()].start != kNoOffset) {
        ctx.fail_at("invalid length " + std::to_string(node.items.size()) + ", expected " +
                        expected() + " with " + std::to_string(field_count()) + " elements",
                    node.items[field_count()].start + 1);
      }
      ctx.fail_at("invalid length " + std::to_string(node.items.size()) +
                      ", expected fewer elements in array",
                  kNoOffset);
    }
    return record;
  }
};

// ---- entry points ---------------------------------------------------------------------------

template <class T>
T decode(const Node& node, const DecodeContext& ctx) {
  return Codec<T>::decode(node, ctx);
}

// Reads a `T` from text: one JSON value, nothing but white space after it.
template <class T>
T decode(std::string_view text) {
  const Node node = parse_node(text);
  return Codec<T>::decode(node, DecodeContext(text));
}

// Reads a `T` from a generic value; messages carry no position.
template <class T>
T decode_value(const Value& value) {
  const Node node = to_node(value);
  return Codec<T>::decode(node, DecodeContext());
}

template <class T>
Ordered encode(const T& value) {
  return Codec<T>::encode(value);
}

// ---- streaming ------------------------------------------------------------------------------

// One JSON document read from a byte source, in memory bounded by the largest single value taken.
// The caller walks the document's structure (begin_array / next_element, begin_object /
// next_member) and takes each value whole (`next_value`, `read<T>`); the values are read by the
// strict reader, with the nesting of the containers around them counted towards kMaxDepth.
// Member keys are not remembered: a caller that must refuse a member given twice tracks the keys
// it cares about. Every fault (syntax, a value of more than `max_value_bytes`, the source's own
// error) throws ContextError; messages from the stream carry its line and column.
class StreamReader {
 public:
  // Fills up to `size` bytes of `buffer`; 0 at the end of the document.
  using Source = std::function<std::size_t(char* buffer, std::size_t size)>;

  StreamReader(Source source, std::size_t max_value_bytes);

  // The first byte of what comes next after white space, taking nothing; -1 at the end.
  int peek();

  // Opens the array that comes next ("expected `[`" otherwise).
  void begin_array();
  // Steps to the next element of the innermost open array: true when one follows (the caller then
  // takes it), false when the array closes.
  bool next_element();
  // Opens the object that comes next ("expected `{`" otherwise).
  void begin_object();
  // Steps to the next member of the innermost open object: its key (the ':' after it taken; the
  // caller then takes the value), or none when the object closes.
  std::optional<std::string> next_member();

  // The value that comes next, read whole. Its offsets index `context()`'s text, valid until the
  // next call on the reader.
  Node next_value();
  // Reads the value that comes next as a `T`.
  template <class T>
  T read() {
    const Node node = next_value();
    return Codec<T>::decode(node, context());
  }
  DecodeContext context() const { return DecodeContext(buffer_, origin_); }

  // Checks that nothing but white space is left.
  void finish();

 private:
  [[noreturn]] void fail(std::string message) const;
  // Drops the bytes taken so far from the buffer.
  void compact();
  // Adds bytes from the source so that `wanted` bytes follow the cursor where the document has
  // them; false when none could be added.
  bool fill(std::size_t wanted);
  void skip_whitespace();
  // Reads the separator before the next item of the innermost container; false when it closes.
  bool step(char close, const char* eof_message, const char* separator_message);
  void open(char bracket, char close, const char* message);

  Source source_;
  std::size_t max_value_bytes_;
  std::string buffer_;
  std::size_t pos_ = 0;       // the cursor in `buffer_`
  bool source_done_ = false;  // the source has reported its end
  TextPosition origin_;       // position of buffer_[0] in the document
  std::vector<char> open_;    // closing bracket of each open container, innermost last
  bool first_ = true;         // the innermost container has had no item yet
};

}  // namespace korvel::json

// ---- common non-JSON types --------------------------------------------------------------------

namespace korvel::json {

// Date-times: RFC 3339 text with any offset when read, UTC with "Z" when written.
template <>
struct Codec<SystemTime> {
  static std::string expected() { return "a formatted date and time string or a unix timestamp"; }
  static SystemTime decode(const Node& node, const DecodeContext& ctx) {
    if (node.kind != Node::Kind::String) ctx.invalid_type(node, expected());
    try {
      return rfc3339::parse(node.text);
    } catch (const ContextError& error) {
      ctx.fail_after(node, error.message());
    }
  }
  static Ordered encode(SystemTime time) { return rfc3339::format(time, rfc3339::Offset::Z); }
};

// Paths: text; a path that is not valid UTF-8 cannot be written.
template <>
struct Codec<std::filesystem::path> {
  static std::string expected() { return "path string"; }
  static std::filesystem::path decode(const Node& node, const DecodeContext& ctx) {
    if (node.kind != Node::Kind::String) ctx.invalid_type(node, expected());
    return std::filesystem::path(node.text);
  }
  static Ordered encode(const std::filesystem::path& path) {
    if (!text::is_valid_utf8(path.native())) {
      throw ContextError("path contains invalid UTF-8 characters");
    }
    return path.native();
  }
};

}  // namespace korvel::json
