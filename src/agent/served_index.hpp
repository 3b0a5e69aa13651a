#pragma once
// The served project's local index, kept open between tool calls for the life of the process.
//
// Each call looks at `<root>/.korvel/index.sqlite` first, as a fresh open would: a missing or
// uninspectable entry is no index (and nothing is created). A handle is reused only while it is
// still on the same file (device, inode and change time) and no other connection has committed
// since its previous call; otherwise a fresh handle is opened and brought up to date, exactly as
// search::open_index_if_present does for a one-shot read. Handles are pooled, so that calls on
// several threads each read on a handle of their own.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/index/search.hpp"

namespace korvel::mcp {

namespace fs = std::filesystem;

// Runs `read` in one snapshot of the index of `root`; none when that index is not Present.
// Throws the open error of search::open_index_if_present or whatever `read` throws.
std::optional<std::string> read_served_index(
    const fs::path& root, const std::function<std::string(search::IndexReader&)>& read);

// Closes every kept handle (tests; the process closes them at exit).
void close_served_indexes();

}  // namespace korvel::mcp
