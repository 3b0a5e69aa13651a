#pragma once
// The rows a test reads back from a database, in one shape: each row's columns as optional
// texts, or joined into one line. The caller names how many columns its query selects.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite.hpp"

namespace korvel::testing {

using ColumnRow = std::vector<std::optional<std::string>>;

// Every row of `statement`, stepped to its end, as its first `columns` columns (a null as none).
inline std::vector<ColumnRow> column_rows(sqlite::Statement& statement, int columns) {
  std::vector<ColumnRow> rows;
  while (statement.step()) {
    ColumnRow row;
    for (int column = 0; column < columns; ++column) {
      row.push_back(statement.column_optional_text(column));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Every row of `sql` on `db` as its `columns` columns joined by "|", a null written as
// `null_text`. A statement that selects nothing (`columns` 0) is run for its effect.
inline std::vector<std::string> joined_rows(sqlite::Database& db, const std::string& sql,
                                            int columns, std::string_view null_text = "NULL") {
  sqlite::Statement statement = db.prepare(sql);
  std::vector<std::string> lines;
  for (const ColumnRow& row : column_rows(statement, columns)) {
    std::string line;
    for (std::size_t column = 0; column < row.size(); ++column) {
      if (column > 0) line += "|";
      line += row[column] ? *row[column] : std::string(null_text);
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace korvel::testing
