/*
 * Tests the JSON layer from end to end: parser errors with line and column, a nesting limit of
 * 128, and the kinds values keep. It covers decoding records described by json_fields, with
 * required, optional and defaulted members in object or array form and with duplicate keys
 * refused, and writers that must match nlohmann::json's compact dump byte for byte on random
 * values. It also covers StreamReader, which walks a top-level array or object through a source
 * that delivers any chunk size, with the same messages as the whole parser and a size limit on
 * each value. error_of returns a ContextError's message so expected texts are compared whole.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace korvel {
namespace {

// The order in json_fields sets both the array form, four elements, and the order in which members
// are written. name and limit are required, note becomes nullopt when null or missing, and tags
// falls back to {"t"} when absent.
struct Sample {
  std::string name;
  std::uint32_t limit = 0;
  std::optional<std::string> note;
  std::vector<std::string> tags;

  // This name appears in type errors as "expected struct Sample".
  static constexpr std::string_view json_name = "Sample";
  static auto json_fields() {
    return std::make_tuple(
        json::field("name", &Sample::name), json::field("limit", &Sample::limit),
        json::optional_field("note", &Sample::note),
        json::default_field("tags", &Sample::tags, [] { return std::vector<std::string>{"t"}; }));
  }
};

// Uses message() instead of one_line(); the positions shown below are part of that message.
std::string error_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const ContextError& error) {
    return error.message();
  }
  return "(no error)";
}

// The column counts the characters consumed when the error is found: "{} x" fails at column 4, the
// x, "" at column 0 and "   " at column 3.
TEST(JsonReader, SyntaxErrorsNameThePlace) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"\n\n  x", "expected value at line 3 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 2}", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"1e999", "number out of range at line 1 column 5"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
  };
  for (const auto& [text, message] : cases) {
    EXPECT_EQ(error_of([&] { json::parse(text); }), message) << "input: " << text;
  }
}

TEST(JsonReader, NestingIsLimitedTo128Levels) {
  // 128 nested arrays sit exactly at the limit; the 129th opening bracket, at column 129, is the
  // first one refused.
  const std::string ok = std::string(128, '[') + std::string(128, ']');
  EXPECT_NO_THROW(json::parse(ok));
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  EXPECT_EQ(error_of([&] { json::parse(deep); }), "recursion limit exceeded at line 1 column 129");
  // Far deeper input fails the same way instead of exhausting the stack.
  const std::string huge(1'000'000, '[');
  // The million-bracket input fails at the same column, so depth is checked on each opening
  // bracket before any recursion goes deeper.
  EXPECT_EQ(error_of([&] { json::parse(huge); }), "recursion limit exceeded at line 1 column 129");
}

TEST(JsonReader, ValuesKeepTheirKinds) {
  // u is the largest uint64 and must stay unsigned, and the escaped surrogate pair must join into
  // one code point, so s equals "éé😀".
  const json::Value value = json::parse(
      R"({"u":18446744073709551615,"i":-5,"f":2.5,"s":"é\u00e9\ud83d\ude00","n":null,"a":[true]})");
  EXPECT_EQ(value["u"].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ(value["i"].get<std::int64_t>(), -5);
  EXPECT_EQ(value["f"].get<double>(), 2.5);
  EXPECT_EQ(value["s"].get<std::string>(), "éé😀");
  EXPECT_TRUE(value["n"].is_null());
  EXPECT_EQ(value["a"][0], true);
}

// Record errors point at the offending token's end. Missing `name` is reported at the closing
// brace, column 11 of 11, and the duplicate at column 18, the closing quote of the second "name".
// The array form rejects two elements and five alike, yet accepts three, as a later test shows.
TEST(JsonRecords, DecodeFromTextWithPositions) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"limit":1})", "missing field `name` at line 1 column 11"},
      {R"({"name":"a","name":"b","limit":1})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":1,"limit":1})",
       "invalid type: integer `1`, expected a string at line 1 column 9"},
      {R"({"name":"a","limit":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 22"},
      {R"({"name":"a","limit":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
      {R"({"name":"a","limit":2.5})",
       "invalid type: floating point `2.5`, expected u32 at line 1 column 23"},
      {R"({"name":"a","limit":null})", "invalid type: null, expected u32 at line 1 column 24"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      {R"(["a",1])", "invalid length 2, expected struct Sample with 4 elements at line 1 column 6"},
      {R"(["a",1,null,[],5])",
       "invalid length 5, expected struct Sample with 4 elements at line 1 column 16"},
      {R"({"name":"a","limit":1,"tags":"x"})",
       "invalid type: string \"x\", expected a sequence at line 1 column 32"},
  };
  for (const auto& [text, message] : cases) {
    EXPECT_EQ(error_of([&] { json::decode<Sample>(text); }), message) << "input: " << text;
  }
}

// The member is a generic Value, so the duplicate-key check must reach into arbitrary nested
// objects.
struct Holder {
  json::Value value;
  static constexpr std::string_view json_name = "Holder";
  static auto json_fields() { return std::make_tuple(json::field("value", &Holder::value)); }
};

// In the third case the inner k repetition, at column 24, comes before the outer a repetition and
// is the one reported.
TEST(JsonRecords, GenericMembersRejectDuplicatesAtEveryDepth) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"value":{"a":1,"a":2}})", "duplicate field `a` at line 1 column 19"},
      {R"({"value":[0,{"x":{"b":1,"c":2,"b":3}}]})", "duplicate field `b` at line 1 column 33"},
      // the first repetition in text order, whatever the depth
      {R"({"value":{"a":{"k":1,"k":2},"a":3}})", "duplicate field `k` at line 1 column 24"},
  };
  for (const auto& [text, message] : cases) {
    EXPECT_EQ(error_of([&] { json::decode<Holder>(text); }), message) << "input: " << text;
  }
  // Equal keys in different objects are not repetitions.
  EXPECT_EQ(json::decode<Holder>(R"({"value":{"a":{"a":1},"b":{"a":2}}})").value["b"]["a"], 2);
}

TEST(JsonRecords, NegativeZeroIsZeroForUnsignedMembers) {
  // -0 is taken as the integer zero and fits u32, while -1 is out of range.
  EXPECT_EQ(json::decode<Sample>(R"({"name":"a","limit":-0})").limit, 0u);
  EXPECT_EQ(error_of([] { json::decode<Sample>(R"({"name":"a","limit":-1})"); }),
            "invalid value: integer `-1`, expected u32 at line 1 column 22");
}

TEST(JsonRecords, DefaultsOptionalsArrayFormAndUnknownMembers) {
  // The unknown member "extra" is skipped with all its nested content, and member order doesn't
  // matter.
  const Sample object =
      json::decode<Sample>(R"({"extra":{"deep":[1,{"x":2}]},"limit":7,"name":"a","note":null})");
  EXPECT_EQ(object.name, "a");
  EXPECT_EQ(object.limit, 7u);
  EXPECT_EQ(object.note, std::nullopt);
  EXPECT_EQ(object.tags, std::vector<std::string>{"t"});

  // Three elements are enough here: tags, the last one, takes its default when left off.
  const Sample array = json::decode<Sample>(R"(["b",2,"n"])");
  EXPECT_EQ(array.name, "b");
  EXPECT_EQ(array.note, std::optional<std::string>("n"));
  EXPECT_EQ(array.tags, std::vector<std::string>{"t"});
}

TEST(JsonRecords, DecodeFromValueHasNoPositions) {
  // Decoding an existing Value gives the same messages without the " at line … column …" suffix.
  EXPECT_EQ(error_of([] {
              json::decode_value<Sample>(json::Value{{"q", "x"}});
            }),
            "missing field `name`");
  EXPECT_EQ(error_of([] { json::decode_value<Sample>(json::Value("x")); }),
            "invalid type: string \"x\", expected struct Sample");
  EXPECT_EQ(error_of([] { json::decode_value<Sample>(json::parse(R"({"name":"a","limit":-1})")); }),
            "invalid value: integer `-1`, expected u32");
}

TEST(JsonWriters, OrderAndEscapes) {
  Sample sample{"é/\"\\\x1b\n", 3, std::nullopt, {}};
  EXPECT_EQ(json::write_compact(json::encode(sample)),
            "{\"name\":\"é/\\\"\\\\\\u001b\\n\",\"limit\":3,\"note\":null,\"tags\":[]}");
  EXPECT_EQ(
      json::write_pretty(json::encode(Sample{"a", 1, "n", {"x"}})),
      "{\n  \"name\": \"a\",\n  \"limit\": 1,\n  \"note\": \"n\",\n  \"tags\": [\n    \"x\"\n  ]\n}");
  // Generic objects are written with their keys sorted by byte value, so "Alpha" comes before
  // "alpha" and "zeta".
  json::Value generic = {{"zeta", 1}, {"Alpha", 2}, {"alpha", json::Value::object()}};
  EXPECT_EQ(json::write_compact(generic), R"({"Alpha":2,"alpha":{},"zeta":1})");
  // Invalid UTF-8 throws by default; Replace writes U+FFFD (EF BF BD) once for each bad byte here,
  // twice in this case.
  EXPECT_THROW(json::write_compact(json::Value("\xff")), ContextError);
  EXPECT_EQ(json::write_compact(json::Value("a\xff\xc3"), json::InvalidUtf8::Replace),
            "\"a\xEF\xBF\xBD\xEF\xBF\xBD\"");
}

// Random strings over every byte class that writing treats apart: plain ASCII, the escaped
// characters, other control characters, DEL, multi-byte UTF-8 and ill-formed bytes.
std::string random_text(std::mt19937& random) {
  static const std::vector<std::string> pieces = {
      "a",    "Z",    " ",        "/",           "\"", "\\",
      "\b",   "\f",   "\n",       "\r",          "\t", std::string(1, '\0'),
      "\x01", "\x1f", "\x7f",     "é",           "€",  "\xF0\x9F\x98\x80",
      "\xff", "\xc3", "\xe2\x82", "\xed\xa0\x80"};
  std::string text;
  // Zero to twelve pieces, so empty strings come up as well.
  const int length = std::uniform_int_distribution<int>(0, 12)(random);
  for (int i = 0; i < length; ++i) {
    text += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(random)];
  }
  return text;
}

template <class J>
J random_value(std::mt19937& random, int depth) {
  // Beyond depth 3 only scalars (cases 0–5) are drawn, which bounds the recursion. Containers get
  // zero to four children, and repeated random keys overwrite each other.
  switch (std::uniform_int_distribution<int>(0, depth > 3 ? 5 : 7)(random)) {
    case 0:
      return J(nullptr);
    case 1:
      return J(std::uniform_int_distribution<int>(0, 1)(random) == 1);
    case 2:
      return J(std::uniform_int_distribution<std::int64_t>(INT64_MIN, INT64_MAX)(random));
    case 3:
      return J(std::uniform_int_distribution<std::uint64_t>(0, UINT64_MAX)(random));
    case 4:
      return J(std::uniform_real_distribution<double>(-1e9, 1e9)(random));
    case 5:
      return J(random_text(random));
    case 6: {
      J array = J::array();
      for (int i = std::uniform_int_distribution<int>(0, 4)(random); i > 0; --i) {
        array.push_back(random_value<J>(random, depth + 1));
      }
      return array;
    }
    default: {
      J object = J::object();
      for (int i = std::uniform_int_distribution<int>(0, 4)(random); i > 0; --i) {
        object[random_text(random)] = random_value<J>(random, depth + 1);
      }
      return object;
    }
  }
}

// The compact writer's text is the library's own, byte for byte, for both kinds of value and
// both ways of treating ill-formed UTF-8 (refused the same, or replaced the same).
template <class J>
void expect_library_form(int seed) {
  // A fixed seed makes each run draw the same 3000 values.
  std::mt19937 random(static_cast<unsigned>(seed));
  for (int i = 0; i < 3000; ++i) {
    const J value = random_value<J>(random, 0);
    for (const json::InvalidUtf8 invalid : {json::InvalidUtf8::Fail, json::InvalidUtf8::Replace}) {
      const auto handler = invalid == json::InvalidUtf8::Replace ? J::error_handler_t::replace
                                                                 : J::error_handler_t::strict;
      std::optional<std::string> expected;
      try {
        // dump(-1, ' ', false, …) is the compact form without ASCII escaping. When the library
        // throws on bad UTF-8, expected stays empty and write_compact must then throw
        // ContextError.
        expected = value.dump(-1, ' ', false, handler);
      } catch (const nlohmann::json::exception&) {
      }
      if (expected) {
        EXPECT_EQ(json::write_compact(value, invalid), *expected);
      } else {
        EXPECT_THROW(json::write_compact(value, invalid), ContextError) << expected.value_or("");
      }
    }
  }
}

TEST(JsonWriters, CompactTextIsTheLibrarysOwn) {
  expect_library_form<json::Value>(1);
  expect_library_form<json::Ordered>(2);
}

// A source handing out `text` at most `chunk` bytes at a time.
json::StreamReader::Source source_of(const std::string& text, std::size_t chunk) {
  // The copy of text and the offset at live inside the lambda; each call returns the smallest of
  // the buffer size, chunk and what remains, and returns 0 once everything has been handed out.
  return [text, chunk, at = std::size_t{0}](char* buffer, std::size_t size) mutable {
    const std::size_t n = std::min({size, chunk, text.size() - at});
    text.copy(buffer, n, at);
    at += n;
    return n;
  };
}

// The elements of the top-level array `text`, read one at a time.
std::vector<json::Value> stream_elements(const std::string& text, std::size_t chunk,
                                         std::size_t max_value_bytes = 1u << 20) {
  // The default limit of 1 << 20 is 1,048,576 bytes per value.
  json::StreamReader in(source_of(text, chunk), max_value_bytes);
  std::vector<json::Value> out;
  in.begin_array();
  while (in.next_element()) out.push_back(json::to_value(in.next_value()));
  // finish is needed to catch trailing text such as "[1] x", which the element loop alone would
  // accept.
  in.finish();
  return out;
}

// Chunks of 1, 2 and 7 split tokens and multi-byte characters across reads; 65,536 hands over each
// document in one read.
constexpr std::size_t kChunks[] = {1, 2, 7, 1u << 16};

// Element by element, the stream reads what the whole reader reads, and fails where it fails with
// the same message and position, wherever the source's chunks happen to end.
TEST(JsonStream, ReadsAndFailsAsTheWholeReader) {
  // The last good input nests 127 arrays inside the outer one, 128 levels in all, exactly the
  // limit; the last bad input goes one level past it.
  const std::string good[] = {
      "[]",
      " [ 1 , -2.5e3,0, 18446744073709551615,-9223372036854775808 ]\n",
      R"(["é\u00e9\ud83d\ude00😀", "a\"b\\", true, false, null])",
      R"([{"a":[1,{"b":null}],"a":2}, [], {}])",
      "[" + std::string(127, '[') + std::string(127, ']') + "]",
  };
  const std::string bad[] = {
      "",
      "[",
      "[1,2",
      "[1,",
      "[1,]",
      "[1 2]",
      "[1] x",
      "[1]\n\n  []",
      "[1,\n 2,\n  tru]",
      "[\n  01]",
      "[1e999]",
      "[\"a\x01\"]",
      "[\"\xff\"]",
      "[\"\xe2\x82\"]",
      "[\"\\ud83d\"]",
      "[\"\\ud83d\\u0041\"]",
      "[{\"a\" 1}]",
      "[{1:2}]",
      "[" + std::string(128, '[') + std::string(128, ']') + "]",
  };
  for (const std::size_t chunk : kChunks) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    for (const std::string& text : good) {
      const json::Value whole = json::parse(text);
      EXPECT_EQ(stream_elements(text, chunk), std::vector<json::Value>(whole.begin(), whole.end()))
          << "input: " << text.substr(0, 80);
    }
    for (const std::string& text : bad) {
      // The expected text comes from the whole parser, and the ASSERT makes sure every bad input
      // really fails there.
      const std::string expected = error_of([&] { json::parse(text); });
      ASSERT_NE(expected, "(no error)") << text;
      EXPECT_EQ(error_of([&] { stream_elements(text, chunk); }), expected)
          << "input: " << text.substr(0, 80);
    }
  }
}

TEST(JsonStream, EachValueIsBoundedNotTheDocument) {
  // With a limit of 10 bytes, "12345678" with its quotes and 1234567890 are exactly 10 bytes, and
  // {"a":"b"} is 9. The 5000-element array far exceeds 10 in total but passes because each element
  // is checked alone.
  const std::string fits = R"(["12345678",1234567890, {"a":"b"}])";
  std::string many = "[";
  for (int i = 0; i < 5000; ++i) many += i ? ",\"abcdefgh\"" : "\"abcdefgh\"";
  many += "]";
  for (const std::size_t chunk : kChunks) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    EXPECT_EQ(stream_elements(fits, chunk, 10).size(), 3u);
    EXPECT_EQ(stream_elements(many, chunk, 10).size(), 5000u);
    // 12345678901 has 11 digits and is reported where it starts, column 5; the 13-byte object is
    // reported at its opening brace, column 2.
    EXPECT_EQ(error_of([&] { stream_elements("[1, 12345678901]", chunk, 10); }),
              "value larger than 10 bytes at line 1 column 5");
    EXPECT_EQ(error_of([&] { stream_elements(R"([{"k":"12345"}])", chunk, 10); }),
              "value larger than 10 bytes at line 1 column 2");
  }
}

TEST(JsonStream, ObjectMembersAndRecordsWithStreamPositions) {
  const std::string text =
      "{\"a\": {\"name\":\"x\",\"limit\":1},\"b\":\n {\"name\":\"y\",\"limit\":-1}}";
  for (const std::size_t chunk : kChunks) {
    json::StreamReader in(source_of(text, chunk), 1u << 20);
    // peek shows the next non-space character without consuming it, and -1 at end of input.
    EXPECT_EQ(in.peek(), '{');
    in.begin_object();
    EXPECT_EQ(in.next_member(), std::optional<std::string>("a"));
    EXPECT_EQ(in.read<Sample>().name, "x");
    EXPECT_THROW(in.next_element(), ContextError);  // the open container is an object
    EXPECT_EQ(in.next_member(), std::optional<std::string>("b"));
    // The position counts from the start of the stream across the newline, not from the member's
    // value.
    EXPECT_EQ(error_of([&] { in.read<Sample>(); }),
              "invalid value: integer `-1`, expected u32 at line 2 column 23");
  }
  // A 3-byte chunk splits the keys and brackets of this small document across reads.
  json::StreamReader in(source_of(R"({"k":[1],"j":2})", 3), 1u << 20);
  in.begin_object();
  EXPECT_EQ(*in.next_member(), "k");
  in.begin_array();
  EXPECT_TRUE(in.next_element());
  EXPECT_EQ(json::to_value(in.next_value()), 1);
  EXPECT_FALSE(in.next_element());
  EXPECT_EQ(*in.next_member(), "j");
  EXPECT_EQ(in.read<int>(), 2);
  // nullopt means the object's closing brace has been consumed.
  EXPECT_EQ(in.next_member(), std::nullopt);
  in.finish();
  EXPECT_EQ(in.peek(), -1);
}

TEST(JsonStream, TheSourcesErrorPassesThrough) {
  json::StreamReader in([](char*, std::size_t) -> std::size_t { throw ContextError("disk gone"); },
                        16);
  // begin_array is the first call that reads, and the source's error reaches the caller with its
  // message unchanged.
  EXPECT_EQ(error_of([&] { in.begin_array(); }), "disk gone");
}

}  // namespace
}  // namespace korvel
