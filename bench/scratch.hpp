#pragma once
// A fresh scratch folder for a benchmark's own files, made under /tmp whatever the environment
// says: a benchmark reads no setting the system itself does not read at start-up.
// Header-only: every bench/*.cpp is a benchmark program of its own.

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvel::bench {

// "/tmp/<prefix>-XXXXXX" made with mkdtemp (mode 0700). Throws std::runtime_error when it
// cannot be made.
inline std::filesystem::path make_scratch(std::string_view prefix) {
  std::string pattern = "/tmp/" + std::string(prefix) + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot make a scratch folder like " + pattern);
  }
  return pattern;
}

}  // namespace korvel::bench
