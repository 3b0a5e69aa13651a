#pragma once
// Test support: what the kernel counts for this process and for a lock file, read from /proc.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace korvel::testing {

// The bytes this process has read so far through read(2) and its kin (`rchar` of
// /proc/self/io), whether from files, pipes or the page cache.
inline std::uint64_t bytes_read_by_process() {
  std::ifstream io("/proc/self/io");
  for (std::string key; io >> key;) {
    std::uint64_t value = 0;
    io >> value;
    if (key == "rchar:") return value;
  }
  return 0;
}

// The number of processes or open files waiting for a lock on the file at `path`
// (/proc/locks lines of its inode marked " -> ").
inline std::size_t lock_waiters(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  const std::string inode = ":" + std::to_string(info.st_ino) + " ";
  std::ifstream locks("/proc/locks");
  std::size_t waiters = 0;
  for (std::string line; std::getline(locks, line);) {
    if (line.find(" -> ") != std::string::npos && line.find(inode) != std::string::npos) ++waiters;
  }
  return waiters;
}

}  // namespace korvel::testing
