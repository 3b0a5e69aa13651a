#pragma once
// Sealing of small secrets at rest: AES-256-GCM under a 32-byte key, with a fresh random 96-bit
// nonce per seal. The sealed bytes are nonce ‖ ciphertext ‖ 16-byte tag; the text form stored in
// databases is "v1:" followed by their standard base64 (with padding).
//
// Keys live in files of exactly 32 bytes, mode 0600. A key file is created atomically (its full
// bytes appear at once, or not at all), so two processes creating it at the same time end up
// sharing the key of whichever got there first.

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::seal {

namespace fs = std::filesystem;

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::string_view kTextPrefix = "v1:";

// Key material; wiped when destroyed.
class Key {
 public:
  Key() = default;
  explicit Key(const std::array<unsigned char, kKeyBytes>& bytes) : bytes_(bytes) {}
  Key(const Key&) = default;
  Key& operator=(const Key&) = default;
  ~Key();

  // A key of fresh random bytes. Throws ContextError when the random source fails.
  static Key generate();

  const std::array<unsigned char, kKeyBytes>& bytes() const { return bytes_; }

 private:
  std::array<unsigned char, kKeyBytes> bytes_{};
};

// nonce ‖ ciphertext ‖ tag of `plain`. Throws ContextError when the cipher or the random source
// fails.
std::string seal(const Key& key, std::string_view plain);
// "v1:" + base64(seal(key, plain)).
std::string seal_text(const Key& key, std::string_view plain);

// The key stored at `path`. Throws ContextError when it cannot be read, is a symbolic link or
// not a regular file, or does not hold exactly 32 bytes.
Key read_key_file(const fs::path& path);
// The key at `path`, created with fresh random bytes (mode 0600) when there is no file there;
// its folder must exist. When another process creates it first, that key is read. Throws as
// `read_key_file`, or the OS error of creating the file.
Key load_or_create_key_file(const fs::path& path);

// Standard base64 with padding.
std::string base64_encode(std::string_view bytes);

}  // namespace korvel::seal
