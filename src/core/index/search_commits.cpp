/*
 * Turns one commit into a git_commit memory unit, redacting the text before it reaches the
 * database, and reports whether the conditional insert wrote a row.
 */
#include "core/index/search_commits.hpp"

#include "base/uuid.hpp"
#include "core/index/sanitize.hpp"

namespace korvel::search {

bool insert_commit_unit(sqlite::Database& db, const CommitUnit& unit) {
  const std::string summary = sanitize::redact(unit.summary);
  const std::string content = sanitize::redact("commit " + unit.commit_id +
                                               "\nAuthor: " + unit.author + "\n\n" + unit.summary);
  // One statement, so two watchers (or a retry) never store the same commit twice.
  const std::string id = new_uuid_text();
  // The SELECT yields no row when a git_commit with this id in sha256 exists, so nothing is
  // inserted; ?4 is both the stored value and the duplicate key.
  sqlite::Statement insert = db.prepare(
      "INSERT INTO memory_units (id, unit_type, symbol_name, language, content, sha256, "
      "created_at, updated_at) "
      "SELECT ?1, 'git_commit', ?2, 'git', ?3, ?4, ?5, ?6 "
      "WHERE NOT EXISTS (SELECT 1 FROM memory_units WHERE unit_type = 'git_commit' "
      "AND sha256 = ?4)");
  insert.bind(1, std::string_view(id))
      .bind(2, std::string_view(summary))
      .bind(3, std::string_view(content))
      .bind(4, std::string_view(unit.commit_id))
      .bind(5, std::string_view(unit.now))
      .bind(6, std::string_view(unit.now));
  insert.run();
  // changes() counts the rows of the last statement on this connection, so it must be read right
  // after run.
  return db.changes() > 0;
}

}  // namespace korvel::search
