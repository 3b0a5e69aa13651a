#include "base/sha256.hpp"

#include <openssl/evp.h>

#include "base/error.hpp"
#include "base/files.hpp"

namespace korvel::sha256 {

struct Hasher::State {
  EVP_MD_CTX* ctx = nullptr;
};

Hasher::Hasher() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
    fail_fast("SHA-256 context could not be created");
  }
}

Hasher::~Hasher() { EVP_MD_CTX_free(state_->ctx); }

void Hasher::update(std::string_view bytes) {
  if (EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()) != 1) {
    fail_fast("SHA-256 update failed");
  }
}

std::string Hasher::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->ctx, digest, &length) != 1) fail_fast("SHA-256 final failed");
  static const char* hex_digits = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(hex_digits[digest[i] >> 4]);
    out.push_back(hex_digits[digest[i] & 15]);
  }
  return out;
}

std::string hex(std::string_view bytes) {
  Hasher hasher;
  hasher.update(bytes);
  return hasher.finish_hex();
}

std::string file_hex(const std::filesystem::path& path) {
  files::Reader reader(path);
  Hasher hasher;
  char buffer[64 * 1024];
  while (true) {
    const std::size_t count = reader.read(buffer, sizeof buffer);
    if (count == 0) break;
    hasher.update(std::string_view(buffer, count));
  }
  return hasher.finish_hex();
}

}  // namespace korvel::sha256
