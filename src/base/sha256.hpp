#pragma once
// SHA-256 digests as 64 lower-case hexadecimal characters. libcrypto is loaded with the first
// hasher: every function here throws ContextError "libcrypto is unavailable: ..." without it.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace korvel::sha256 {

std::string hex(std::string_view bytes);

// Incremental hashing for streams and large files.
class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void update(std::string_view bytes);
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Digest of a file's bytes; throws ContextError (the I/O error) when it cannot be read.
std::string file_hex(const std::filesystem::path& path);

}  // namespace korvel::sha256
