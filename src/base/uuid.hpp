#pragma once
// UUIDs: version 4 generation and parsing, written as 36 lower-case hexadecimal characters
// with hyphens.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace korvel {

class Uuid {
 public:
  Uuid() = default;  // the nil UUID
  // Random (version 4). Throws ContextError "libcrypto is unavailable: ..." without libcrypto.
  static Uuid new_v4();
  // Accepts the hyphenated, simple (32 digits), braced and "urn:uuid:" forms in either case.
  static std::optional<Uuid> parse(std::string_view text);

  std::string to_string() const;
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

  friend bool operator==(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

// A fresh random UUID as text.
std::string new_uuid_text();

namespace json {
template <>
struct Codec<Uuid> {
  static std::string expected() { return "a UUID string"; }
  static Uuid decode(const Node& node, const DecodeContext& ctx) {
    if (node.kind != Node::Kind::String) ctx.invalid_type(node, expected());
    auto parsed = Uuid::parse(node.text);
    if (!parsed) ctx.fail_after(node, "UUID parsing failed: invalid UUID text " + node.text);
    return *parsed;
  }
  static Ordered encode(const Uuid& id) { return id.to_string(); }
};
}  // namespace json

}  // namespace korvel
