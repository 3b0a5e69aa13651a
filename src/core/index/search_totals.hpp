#pragma once
// Counts over the indexes of many projects at once, for the dashboard's totals: each index is
// opened for reading only and may hold the count up for a short, fixed time at most.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace korvel::search {

// How long a count waits for an index that a writer holds locked before passing it over.
inline constexpr std::chrono::milliseconds kTotalsBusyTimeout{100};

// The rows of memory_units in the index of the project at `root`, or none when it cannot be read
// now: no index there, an entry that is not a database file, a missing table, or a lock held past
// `busy_timeout`. Opened with SQLite's read-only flags: nothing is created or written, not even a
// journal.
std::optional<std::int64_t> count_units_read_only(
    const std::filesystem::path& root, std::chrono::milliseconds busy_timeout = kTotalsBusyTimeout);

}  // namespace korvel::search
