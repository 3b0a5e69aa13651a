#pragma once
// Setting a file's modification time to any instant the file system can hold (a 64-bit file clock
// reaches only about 1882-2466), and finding a folder whose file system keeps times far from now.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/time.hpp"

namespace korvel::testing {

inline std::timespec timespec_of(SystemTime at) {
  const auto second = std::chrono::floor<std::chrono::seconds>(at);
  return {.tv_sec = static_cast<std::time_t>(second.time_since_epoch().count()),
          .tv_nsec = static_cast<long>((at - second).count())};
}

// Sets the modification time of `path` (links followed); throws on failure.
inline void set_modification_time(const std::filesystem::path& path, SystemTime at) {
  const std::timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT}, timespec_of(at)};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    throw std::runtime_error("utimensat " + path.string() + ": " + std::strerror(errno));
  }
}

// True when the file system of `path` kept `at` as set: many (ext4 among them) clamp times to
// 1901-2446, tmpfs keeps any 64-bit second.
inline bool keeps_modification_time(const std::filesystem::path& path, SystemTime at) {
  set_modification_time(path, at);
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && info.st_mtim.tv_sec == timespec_of(at).tv_sec;
}

}  // namespace korvel::testing
