#pragma once
// Opening of the stored text form of a sealed secret, for tests that check what was stored: the
// product only seals.

#include <optional>
#include <string>
#include <string_view>

#include "base/seal.hpp"

namespace korvel::testing {

// The plain bytes of a "v1:" text, or nothing for any other text or a failed open.
inline std::optional<std::string> open_sealed_text(const seal::Key& key, std::string_view text) {
  if (!text.starts_with(seal::kTextPrefix)) return std::nullopt;
  const std::optional<std::string> sealed =
      seal::base64_decode(text.substr(seal::kTextPrefix.size()));
  if (!sealed) return std::nullopt;
  return seal::open(key, *sealed);
}

}  // namespace korvel::testing
