#pragma once
// The memory digest: recent episodes and goals of the personal sessions store and recent tool
// calls of the read-only audit ledger, merged into one timeline, newest first, and its Markdown
// document. The builders are pure; `gather` reads the stores.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"
#include "core/user/sessions.hpp"
#include "platform/home.hpp"

namespace korvel::digest {

enum class DigestCategory { Memory = 0, LoopGuard = 1, Session = 2, Ledger = 3, Project = 4 };

// The order of the Markdown sections.
inline constexpr DigestCategory kSectionOrder[] = {DigestCategory::LoopGuard,
                                                   DigestCategory::Memory, DigestCategory::Session,
                                                   DigestCategory::Ledger, DigestCategory::Project};

std::string_view category_icon(DigestCategory category);
std::string_view category_label(DigestCategory category);

struct DigestEntry {
  std::string timestamp;  // display text, see format_timestamp
  std::string event;
  std::optional<std::string> detail;
  DigestCategory category = DigestCategory::Memory;

  friend bool operator==(const DigestEntry&, const DigestEntry&) = default;
};

// An RFC 3339 time as "%Y-%m-%d %H:%M UTC"; any other text cut to at most 16 bytes on a whole
// character.
std::string format_timestamp(std::string_view text);

// "Importance: {n}/10 " followed by n stars, at most ten; none for a negative importance.
std::string importance_detail(std::int64_t importance);

// `now` minus `days` days as RFC 3339 text, clamped to the years 0000 to 9999.
std::string cutoff_text(SystemTime now, std::int64_t days);

// The index of the first entry of `category` at or after `from`, or entries.size().
std::size_t next_entry_of_category(const std::vector<DigestEntry>& entries, DigestCategory category,
                                   std::size_t from);

// Episodes, goals and ledger calls as entries in that order, only the ledger's with
// `ledger_only`, then stably sorted by display timestamp, descending.
std::vector<DigestEntry> build_timeline(const std::vector<sessions::DatedEpisode>& episodes,
                                        const std::vector<sessions::DatedGoal>& goals,
                                        const std::vector<sessions::LedgerCall>& calls,
                                        bool ledger_only);

// The Markdown document of `entries` (in timeline order), generated at `now`. Every text of an
// entry stays within its table cell (text::markdown_cell, the timestamp as a code span) and
// shows its control characters escaped.
std::string markdown(const std::vector<DigestEntry>& entries, SystemTime now, std::int64_t days);

struct Gathered {
  std::vector<DigestEntry> entries;
  std::vector<std::string> warnings;  // whole lines, for standard error
};

// Reads the sessions store (created when missing) and, when it exists, the audit ledger, with
// the cut-off `days` before `now`. Unreadable episodes or goals give a warning line each (its
// message printable); an unreadable ledger gives no entries and no warning.
Gathered gather(const platform::UserFolders& folders, SystemTime now, std::int64_t days,
                bool ledger_only);

}  // namespace korvel::digest
