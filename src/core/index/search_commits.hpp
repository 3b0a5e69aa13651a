#pragma once
// Git commits kept as memory units of the project's local index: one `git_commit` row per
// commit, keyed by its full id in `sha256`.

#include <string>

#include "base/sqlite.hpp"

namespace korvel::search {

struct CommitUnit {
  std::string commit_id;  // the full id, 40 lower-case hexadecimal characters
  std::string summary;    // the first paragraph of the message
  std::string author;     // the author's name
  std::string now;        // RFC 3339, stored as both creation and update time
};

// Stores the commit as a `git_commit` row (a new UUID, `symbol_name` the summary, `language`
// "git", `content` "commit {id}\nAuthor: {author}\n\n{summary}"), summary and content redacted,
// unless a `git_commit` row with the same id is already stored. True when the row was written.
// Throws the database error.
bool insert_commit_unit(sqlite::Database& db, const CommitUnit& unit);

}  // namespace korvel::search
