#include "base/uuid.hpp"

#include "base/error.hpp"
#include "base/libcrypto.hpp"

namespace korvel {

// OpenSSL's generator runs in user space; libuuid's makes several system calls per identifier,
// which dominated writing an index of tens of thousands of rows. Throws ContextError when
// libcrypto cannot be loaded (the first identifier of the process loads it).
Uuid Uuid::new_v4() {
  Uuid id;
  if (libcrypto::api().RAND_bytes(id.bytes_.data(), static_cast<int>(id.bytes_.size())) != 1) {
    fail_fast("the random number generator failed");
  }
  id.bytes_[6] = static_cast<std::uint8_t>((id.bytes_[6] & 0x0F) | 0x40);  // version 4
  id.bytes_[8] = static_cast<std::uint8_t>((id.bytes_[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return id;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() == 45 && (text.substr(0, 9) == "urn:uuid:" || text.substr(0, 9) == "URN:UUID:")) {
    text.remove_prefix(9);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  std::string digits;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < 36; ++i) {
      const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
      if (hyphen_place != (text[i] == '-')) return std::nullopt;
      if (!hyphen_place) digits.push_back(text[i]);
    }
  } else if (text.size() == 32) {
    digits = std::string(text);
  } else {
    return std::nullopt;
  }
  Uuid id;
  for (std::size_t i = 0; i < 32; ++i) {
    const char c = digits[i];
    int value;
    if (c >= '0' && c <= '9')
      value = c - '0';
    else if (c >= 'a' && c <= 'f')
      value = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      value = c - 'A' + 10;
    else
      return std::nullopt;
    id.bytes_[i / 2] = static_cast<std::uint8_t>(id.bytes_[i / 2] * 16 + value);
  }
  return id;
}

std::string Uuid::to_string() const {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[bytes_[i] >> 4]);
    out.push_back(hex[bytes_[i] & 15]);
  }
  return out;
}

std::string new_uuid_text() { return Uuid::new_v4().to_string(); }

}  // namespace korvel
