#include "base/sha256.hpp"

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/libcrypto.hpp"

namespace korvel::sha256 {

struct Hasher::State {
  const libcrypto::Api& api;
  EVP_MD_CTX* ctx = nullptr;
};

// Throws ContextError when libcrypto cannot be loaded (the first hash of the process loads it).
Hasher::Hasher() : state_(std::make_unique<State>(State{libcrypto::api()})) {
  const libcrypto::Api& api = state_->api;
  state_->ctx = api.EVP_MD_CTX_new();
  if (!state_->ctx || api.EVP_DigestInit_ex(state_->ctx, api.EVP_sha256(), nullptr) != 1) {
    fail_fast("SHA-256 context could not be created");
  }
}

Hasher::~Hasher() { state_->api.EVP_MD_CTX_free(state_->ctx); }

void Hasher::update(std::string_view bytes) {
  if (state_->api.EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()) != 1) {
    fail_fast("SHA-256 update failed");
  }
}

std::string Hasher::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (state_->api.EVP_DigestFinal_ex(state_->ctx, digest, &length) != 1) {
    fail_fast("SHA-256 final failed");
  }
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
