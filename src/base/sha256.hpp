#pragma once
// SHA-256 digests as 64 lower-case hexadecimal characters. libcrypto is loaded with the first
// digest: `hex` throws ContextError "libcrypto is unavailable: ..." without it.

#include <string>
#include <string_view>

namespace korvel::sha256 {

std::string hex(std::string_view bytes);

}  // namespace korvel::sha256
