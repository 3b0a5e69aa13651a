#include "base/seal.hpp"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/libcrypto.hpp"

namespace korvel::seal {

namespace {

// libcrypto is reached only through its first-use table: the random source, the AES-256-GCM
// cipher and base64.

void random_bytes(unsigned char* out, std::size_t count) {
  if (count > static_cast<std::size_t>(INT_MAX) ||
      libcrypto::api().RAND_bytes(out, static_cast<int>(count)) != 1) {
    throw ContextError("random source failed");
  }
}

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { libcrypto::api().EVP_CIPHER_CTX_free(ctx); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

Cipher new_cipher() {
  Cipher ctx(libcrypto::api().EVP_CIPHER_CTX_new());
  if (!ctx) throw ContextError("cipher context could not be created");
  return ctx;
}

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

void wipe(std::string& text) {
  if (!text.empty()) ::explicit_bzero(text.data(), text.size());
}

}  // namespace

Key::~Key() { ::explicit_bzero(bytes_.data(), bytes_.size()); }

Key Key::generate() {
  std::array<unsigned char, kKeyBytes> bytes{};
  random_bytes(bytes.data(), bytes.size());
  Key key(bytes);
  ::explicit_bzero(bytes.data(), bytes.size());
  return key;
}

std::string seal(const Key& key, std::string_view plain) {
  if (plain.size() > static_cast<std::size_t>(INT_MAX) - kNonceBytes - kTagBytes) {
    throw ContextError("text too long to seal");
  }
  std::string out(kNonceBytes + plain.size() + kTagBytes, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  random_bytes(nonce, kNonceBytes);
  unsigned char* cipher_text = nonce + kNonceBytes;

  const libcrypto::Api& c = libcrypto::api();
  Cipher ctx = new_cipher();
  int written = 0;
  int final_written = 0;
  // The default GCM nonce length is 12 bytes.
  const unsigned char* key_bytes = key.bytes().data();
  if (c.EVP_EncryptInit_ex(ctx.get(), c.EVP_aes_256_gcm(), nullptr, key_bytes, nonce) != 1 ||
      c.EVP_EncryptUpdate(ctx.get(), cipher_text, &written, bytes_of(plain),
                          static_cast<int>(plain.size())) != 1 ||
      c.EVP_EncryptFinal_ex(ctx.get(), cipher_text + written, &final_written) != 1 ||
      static_cast<std::size_t>(written + final_written) != plain.size() ||
      c.EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                            cipher_text + plain.size()) != 1) {
    throw ContextError("sealing failed");
  }
  return out;
}

std::string seal_text(const Key& key, std::string_view plain) {
  return std::string(kTextPrefix) + base64_encode(seal(key, plain));
}

Key read_key_file(const fs::path& path) {
  std::string bytes = files::read_regular(path, kKeyBytes, files::Links::refuse);
  if (bytes.size() != kKeyBytes) {
    wipe(bytes);
    throw ContextError("key file does not hold " + std::to_string(kKeyBytes) + " bytes");
  }
  std::array<unsigned char, kKeyBytes> raw{};
  for (std::size_t i = 0; i < kKeyBytes; ++i) raw[i] = static_cast<unsigned char>(bytes[i]);
  wipe(bytes);
  Key key(raw);
  ::explicit_bzero(raw.data(), raw.size());
  return key;
}

Key load_or_create_key_file(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return read_key_file(path);
  if (errno != ENOENT) throw ContextError::from_errno(errno);

  // The key is written whole to a private temporary file and then linked into place, which
  // fails if another process placed its key first; that key is then the one used.
  Key key = Key::generate();
  const fs::path temp = files::unique_temp_path(path);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw ContextError::from_errno(errno);
  int error = 0;
  try {
    files::write_all(fd, std::string_view(reinterpret_cast<const char*>(key.bytes().data()),
                                          key.bytes().size()));
    if (::fchmod(fd, 0600) != 0 || ::fsync(fd) != 0) error = errno;
  } catch (...) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::link(temp.c_str(), path.c_str()) != 0) error = errno;
  ::unlink(temp.c_str());
  if (error == EEXIST) return read_key_file(path);
  if (error != 0) throw ContextError::from_errno(error);
  return key;
}

std::string base64_encode(std::string_view bytes) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX) / 4 * 3 - 3) {
    throw ContextError("text too long to encode");
  }
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');  // EVP_EncodeBlock adds a NUL
  const int written =
      libcrypto::api().EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                       bytes_of(bytes), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

}  // namespace korvel::seal
