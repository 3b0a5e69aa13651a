#include "base/sha256.hpp"

#include "base/error.hpp"
#include "base/libcrypto.hpp"

namespace korvel::sha256 {

namespace {

// One digest context, freed on every path.
class DigestContext {
 public:
  explicit DigestContext(const libcrypto::Api& api) : api_(api), ctx_(api.EVP_MD_CTX_new()) {
    if (!ctx_ || api_.EVP_DigestInit_ex(ctx_, api_.EVP_sha256(), nullptr) != 1) {
      fail_fast("SHA-256 context could not be created");
    }
  }
  ~DigestContext() { api_.EVP_MD_CTX_free(ctx_); }
  DigestContext(const DigestContext&) = delete;
  DigestContext& operator=(const DigestContext&) = delete;

  EVP_MD_CTX* get() const { return ctx_; }

 private:
  const libcrypto::Api& api_;
  EVP_MD_CTX* ctx_;
};

}  // namespace

std::string hex(std::string_view bytes) {
  // Throws ContextError when libcrypto cannot be loaded (the first digest of the process loads
  // it).
  const libcrypto::Api& api = libcrypto::api();
  const DigestContext context(api);
  if (api.EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1) {
    fail_fast("SHA-256 update failed");
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (api.EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
    fail_fast("SHA-256 final failed");
  }
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHexDigits[digest[i] >> 4]);
    out.push_back(kHexDigits[digest[i] & 15]);
  }
  return out;
}

}  // namespace korvel::sha256
