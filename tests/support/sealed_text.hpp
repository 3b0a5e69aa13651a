#pragma once
// Opening of sealed secrets, for tests that check what was stored: the product only seals. The
// bytes are read here with libcrypto directly (linked into the test programs), so a test checks
// the stored form against a reader of its own rather than the code that wrote it.

#include <openssl/evp.h>

#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/seal.hpp"

namespace korvel::testing {

// The bytes of canonical padded standard base64, or nothing for any other text.
inline std::optional<std::string> base64_decode(std::string_view text) {
  // EVP_DecodeBlock skips surrounding blanks and counts padding as zero bytes; only the one
  // canonical padded form of some bytes is taken, which re-encoding those bytes proves.
  if (text.size() % 4 != 0 || text.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
  if (written < 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  out.resize(static_cast<std::size_t>(written) - padding);
  if (seal::base64_encode(out) != text) return std::nullopt;
  return out;
}

// The plain bytes of nonce ‖ ciphertext ‖ tag sealed under `key`, or nothing when the bytes are
// too short, were altered or were sealed under another key.
inline std::optional<std::string> open_sealed(const seal::Key& key, std::string_view sealed) {
  if (sealed.size() < seal::kNonceBytes + seal::kTagBytes ||
      sealed.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::nullopt;
  }
  const auto bytes = [](std::string_view piece) {
    return reinterpret_cast<const unsigned char*>(piece.data());
  };
  const std::string_view nonce = sealed.substr(0, seal::kNonceBytes);
  const std::string_view cipher_text =
      sealed.substr(seal::kNonceBytes, sealed.size() - seal::kNonceBytes - seal::kTagBytes);
  std::string tag(sealed.substr(sealed.size() - seal::kTagBytes));  // the cipher takes it mutable
  std::string plain(cipher_text.size(), '\0');
  const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(
      EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  int written = 0;
  int final_written = 0;
  const bool ok = context &&
                  EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.bytes().data(),
                                     bytes(nonce)) == 1 &&
                  EVP_DecryptUpdate(context.get(), out, &written, bytes(cipher_text),
                                    static_cast<int>(cipher_text.size())) == 1 &&
                  EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG,
                                      static_cast<int>(seal::kTagBytes), tag.data()) == 1 &&
                  EVP_DecryptFinal_ex(context.get(), out + written, &final_written) == 1 &&
                  static_cast<std::size_t>(written + final_written) == plain.size();
  if (!ok) return std::nullopt;
  return plain;
}

// The plain bytes of a "v1:" text, or nothing for any other text or a failed open.
inline std::optional<std::string> open_sealed_text(const seal::Key& key, std::string_view text) {
  if (!text.starts_with(seal::kTextPrefix)) return std::nullopt;
  const std::optional<std::string> sealed = base64_decode(text.substr(seal::kTextPrefix.size()));
  if (!sealed) return std::nullopt;
  return open_sealed(key, *sealed);
}

}  // namespace korvel::testing
