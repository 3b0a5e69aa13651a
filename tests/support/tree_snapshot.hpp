#pragma once
// What a folder holds, to show that an operation left it exactly as it was.

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "support/scratch.hpp"

namespace korvel::testing {

// Every entry below `folder` by its relative path: a file's size and hash of its bytes, "<folder>"
// for a folder,
// "-> target" for a symbolic link (not followed), "<other>" for anything else (a FIFO is never
// opened). Empty for a missing folder.
inline std::map<std::string, std::string> tree_snapshot(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> entries;
  std::error_code error;
  if (!fs::is_directory(fs::symlink_status(folder, error))) return entries;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string name = fs::relative(it->path(), folder).string();
    const fs::file_status status = it->symlink_status();
    if (fs::is_symlink(status)) {
      entries[name] = "-> " + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(status)) {
      entries[name] = "<folder>";
    } else if (fs::is_regular_file(status)) {
      const std::string bytes = read_file(it->path());
      entries[name] = std::to_string(bytes.size()) + " bytes, hash " +
                      std::to_string(std::hash<std::string>{}(bytes));
    } else {
      entries[name] = "<other>";
    }
  }
  return entries;
}

}  // namespace korvel::testing
