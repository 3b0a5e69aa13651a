#pragma once
// OpenSSL's libcrypto, loaded on the first hash, random identifier or seal rather than at process
// start. Only the declarations of the OpenSSL headers are used: calls go through the table, whose
// members carry the names of the C functions, e.g. `libcrypto::api().EVP_DigestUpdate(...)`.

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <string>

#include "base/dynamic_library.hpp"

namespace korvel::libcrypto {

// Every function the table holds, each by its C name.
// clang-format off
#define KORVEL_LIBCRYPTO_FUNCTIONS(X)                                                     \
  /* SHA-256 */                                                                          \
  X(EVP_MD_CTX_new) X(EVP_MD_CTX_free) X(EVP_sha256) X(EVP_DigestInit_ex)                \
  X(EVP_DigestUpdate) X(EVP_DigestFinal_ex)                                              \
  /* random bytes */                                                                     \
  X(RAND_bytes)                                                                          \
  /* AES-256-GCM */                                                                      \
  X(EVP_CIPHER_CTX_new) X(EVP_CIPHER_CTX_free) X(EVP_aes_256_gcm) X(EVP_CIPHER_CTX_ctrl) \
  X(EVP_EncryptInit_ex) X(EVP_EncryptUpdate) X(EVP_EncryptFinal_ex)                      \
  /* base64 */                                                                           \
  X(EVP_EncodeBlock)
// clang-format on

struct Api {
  static constexpr const char* kLabel = "libcrypto";
  // The library of the ABI the headers describe (OpenSSL 3).
  static constexpr const char* kLibraryName = "libcrypto.so.3";
  KORVEL_LIBRARY_FUNCTIONS(KORVEL_LIBCRYPTO_FUNCTIONS)
};

// The process-wide table, loaded by the first caller on any thread. Throws ContextError
// "libcrypto is unavailable: <reason>" (naming the library file or the missing symbol) on this
// and every later call when the library or one of its functions cannot be loaded.
const Api& api();

}  // namespace korvel::libcrypto
