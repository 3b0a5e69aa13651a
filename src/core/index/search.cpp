#include "core/index/search.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <system_error>
#include <utility>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "core/index/fts_query.hpp"
#include "core/index/sanitize.hpp"
#include "core/paths/paths.hpp"

namespace korvel::search {

namespace {

constexpr std::string_view kLocalSchema = R"sql(CREATE TABLE IF NOT EXISTS memory_units (
    id              TEXT PRIMARY KEY,
    project_id      TEXT NOT NULL DEFAULT '',
    unit_type       TEXT NOT NULL,
    file_path       TEXT,
    symbol_name     TEXT,
    symbol_type     TEXT,
    language        TEXT,
    content         TEXT,
    semantic_intent TEXT,
    sha256          TEXT,
    created_at      TEXT NOT NULL,
    updated_at      TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_memory_file_path ON memory_units(file_path);
CREATE INDEX IF NOT EXISTS idx_memory_type      ON memory_units(unit_type);
CREATE INDEX IF NOT EXISTS idx_memory_updated   ON memory_units(updated_at);

CREATE VIRTUAL TABLE IF NOT EXISTS memory_fts USING fts5(
    id              UNINDEXED,
    content,
    symbol_name,
    symbol_type,
    file_path,
    semantic_intent,
    content='memory_units',
    content_rowid='rowid'
);

-- Triggers to keep FTS in sync
CREATE TRIGGER IF NOT EXISTS memory_units_ai
    AFTER INSERT ON memory_units BEGIN
    INSERT INTO memory_fts(rowid, id, content, symbol_name, symbol_type, file_path, semantic_intent)
    VALUES (new.rowid, new.id, new.content, new.symbol_name, new.symbol_type, new.file_path, new.semantic_intent);
END;

CREATE TRIGGER IF NOT EXISTS memory_units_ad
    AFTER DELETE ON memory_units BEGIN
    INSERT INTO memory_fts(memory_fts, rowid, id, content, symbol_name, symbol_type, file_path, semantic_intent)
    VALUES ('delete', old.rowid, old.id, old.content, old.symbol_name, old.symbol_type, old.file_path, old.semantic_intent);
END;

CREATE TRIGGER IF NOT EXISTS memory_units_au
    AFTER UPDATE ON memory_units BEGIN
    INSERT INTO memory_fts(memory_fts, rowid, id, content, symbol_name, symbol_type, file_path, semantic_intent)
    VALUES ('delete', old.rowid, old.id, old.content, old.symbol_name, old.symbol_type, old.file_path, old.semantic_intent);
    INSERT INTO memory_fts(rowid, id, content, symbol_name, symbol_type, file_path, semantic_intent)
    VALUES (new.rowid, new.id, new.content, new.symbol_name, new.symbol_type, new.file_path, new.semantic_intent);
END;

CREATE TABLE IF NOT EXISTS loop_events (
    id         TEXT PRIMARY KEY,
    project_id TEXT NOT NULL DEFAULT '',
    pattern    TEXT NOT NULL,
    count      INTEGER NOT NULL,
    first_seen TEXT NOT NULL,
    last_seen  TEXT NOT NULL,
    terminated INTEGER NOT NULL DEFAULT 0
);
)sql";

constexpr std::string_view kDeleteFileRows = "DELETE FROM memory_units WHERE file_path = ?1";
constexpr std::string_view kInsertFileRow =
    "INSERT INTO memory_units (id, unit_type, file_path, language, content, sha256, created_at, "
    "updated_at) VALUES (?1, 'file', ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr std::string_view kInsertSymbolRow =
    "INSERT INTO memory_units (id, unit_type, file_path, symbol_name, symbol_type, language, "
    "content, semantic_intent, sha256, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
    "?8, ?9, ?10, ?11)";
constexpr std::string_view kRebuildFts = "INSERT INTO memory_fts(memory_fts) VALUES('rebuild')";
// Rank 1: the index is also compared with the rows it was built from, which finds drifted
// totals and the terms of rows deleted without their un-indexing.
constexpr std::string_view kCheckFts =
    "INSERT INTO memory_fts(memory_fts, rank) VALUES('integrity-check', 1)";
// SQLite's primary result code for a damaged database image ("database disk image is
// malformed"), which FTS5 also gives when its index no longer matches its own totals.
constexpr int kSqliteCorrupt = 11;
constexpr std::string_view kClearFts = "INSERT INTO memory_fts(memory_fts) VALUES('delete-all')";
// What the insert trigger adds for each row, for every row after ?1.
constexpr std::string_view kIndexRowsAfter =
    "INSERT INTO memory_fts(rowid, id, content, symbol_name, symbol_type, file_path, "
    "semantic_intent) SELECT rowid, id, content, symbol_name, symbol_type, file_path, "
    "semantic_intent FROM memory_units WHERE rowid > ?1 ORDER BY rowid";

constexpr std::string_view kOneShotQuery =
    "SELECT m.unit_type, m.file_path, m.symbol_name, snippet(memory_fts, 1, '[', ']', '...', 10) "
    "FROM memory_fts JOIN memory_units m ON memory_fts.id = m.id WHERE memory_fts MATCH ?1 "
    "ORDER BY rank LIMIT ?2";
constexpr std::string_view kInteractiveQuery =
    "SELECT m.unit_type, m.file_path, m.symbol_name, m.semantic_intent, "
    "snippet(memory_fts, 1, '[', ']', '...', 12) "
    "FROM memory_fts JOIN memory_units m ON memory_fts.id = m.id WHERE memory_fts MATCH ?1 "
    "ORDER BY rank LIMIT 15";
constexpr std::string_view kMcpQuery =
    "SELECT m.unit_type, m.file_path, m.symbol_name, snippet(memory_fts, 1, '[', ']', '...', 10) "
    "FROM memory_fts JOIN memory_units m ON memory_fts.id = m.id WHERE memory_fts MATCH ?1 "
    "ORDER BY rank LIMIT 20";

bool has_old_layout(sqlite::Database& db) {
  try {
    sqlite::Statement columns = db.prepare("PRAGMA table_info(memory_units)");
    while (columns.step()) {
      if (columns.column_text(1) == "path") return true;
    }
  } catch (const ContextError&) {
    // An unreadable layout is left to the schema batch, which reports real trouble.
  }
  return false;
}

// Whether every object of the schema batch exists. A failing look-up counts as missing, so the
// batch runs and reports the real trouble.
bool schema_complete(sqlite::Database& db) {
  try {
    sqlite::Statement statement = db.prepare(
        "SELECT count(*) FROM sqlite_master WHERE (type, name) IN (VALUES "
        "('table', 'memory_units'), ('table', 'memory_fts'), ('table', 'loop_events'), "
        "('index', 'idx_memory_file_path'), ('index', 'idx_memory_type'), "
        "('index', 'idx_memory_updated'), ('trigger', 'memory_units_ai'), "
        "('trigger', 'memory_units_ad'), ('trigger', 'memory_units_au'))");
    return statement.step() && statement.column_int64(0) == 9;
  } catch (const ContextError&) {
    return false;
  }
}

// The write-ahead log lets readers go on from the last commit while a writer holds its
// transaction; the mode is stored in the file, so every later connection uses it. An index that
// cannot switch (another process holds it in the old mode) keeps working in rollback mode.
void use_write_ahead_log(sqlite::Database& db, const fs::path& db_path) {
  try {
    {
      // Finished before the switch: an unfinished read holds a transaction, and the mode
      // cannot change inside one.
      sqlite::Statement mode = db.prepare("PRAGMA journal_mode");
      if (mode.step() && text::to_lower_ascii(mode.column_text(0)) == "wal") return;
    }
    db.exec("PRAGMA journal_mode=WAL");
  } catch (const ContextError& error) {
    log::debug("search", "Cannot switch " + text::path_text(db_path) +
                             " to write-ahead logging: " + error.message());
  }
}

void exec_ignoring_failure(sqlite::Database& db, std::string_view sql) {
  try {
    db.exec(sql);
  } catch (const ContextError& error) {
    log::debug("search", std::string(sql) + " failed: " + error.message());
  }
}

// Redaction runs over the whole text before the cut: a secret assignment or key block that
// straddles the cut would otherwise be stored in part.
std::string file_content(const fs::path& path, std::optional<std::string_view> bytes) {
  std::string read;
  if (!bytes) {
    try {
      read = files::read_regular_utf8(path, kMaxSourceBytes);
    } catch (const ContextError& error) {
      log::debug("search",
                 "Indexing " + text::path_text(path) + " without content: " + error.message());
    }
    bytes = read;
  }
  if (!text::is_valid_utf8(*bytes)) return {};
  return std::string(text::cut_chars(sanitize::redact(*bytes), kMaxContentChars));
}

// The ids of a file's rows: those drawn when it was prepared, or fresh ones when they do not
// match its rows in number.
class RowIds {
 public:
  explicit RowIds(const PreparedFile& rows)
      : prepared_(rows.row_ids.size() == rows.symbols.size() + 1 ? &rows.row_ids : nullptr) {}

  // Valid until the next call.
  std::string_view at(std::size_t row) {
    if (prepared_) return (*prepared_)[row];
    fresh_ = new_uuid_text();
    return fresh_;
  }

 private:
  const std::vector<std::string>* prepared_;
  std::string fresh_;
};

void run_once(sqlite::Statement& statement) {
  try {
    statement.run();
  } catch (...) {
    statement.reset();
    throw;
  }
  statement.reset();
}

// The three write statements, prepared once and reused for every file.
class RowWriter {
 public:
  explicit RowWriter(sqlite::Database& db)
      : db_(db),
        delete_rows_(db.prepare(kDeleteFileRows)),
        insert_file_(db.prepare(kInsertFileRow)),
        insert_symbol_(db.prepare(kInsertSymbolRow)) {}

  // Must run inside the caller's transaction. Returns whether rows of the path were deleted.
  bool write(const PreparedFile& rows) {
    delete_rows_.bind(1, rows.file_path);
    run_once(delete_rows_);
    const bool deleted = db_.changes() > 0;
    insert(rows);
    return deleted;
  }

  // Inserts the rows without deleting first; returns the file row's rowid.
  std::int64_t insert(const PreparedFile& rows) {
    const std::string now = rfc3339::format(now_utc(), rfc3339::Offset::PlusZero);
    RowIds ids(rows);
    insert_file_.bind_all(ids.at(0), rows.file_path, rows.language, rows.content,
                          rows.file_hash, now, now);
    run_once(insert_file_);
    const std::int64_t file_rowid = db_.last_insert_rowid();

    for (std::size_t i = 0; i < rows.symbols.size(); ++i) {
      const parser::ParsedSymbol& symbol = rows.symbols[i];
      const std::string_view kind = parser::symbol_kind_text(symbol.kind);
      insert_symbol_.bind_all(ids.at(i + 1), kind, rows.file_path, symbol.name, kind,
                              symbol.language, symbol.signature, symbol.doc_comment,
                              rows.file_hash, now, now);
      run_once(insert_symbol_);
    }
    return file_rowid;
  }

 private:
  sqlite::Database& db_;
  sqlite::Statement delete_rows_;
  sqlite::Statement insert_file_;
  sqlite::Statement insert_symbol_;
};

// Runs `write` inside a savepoint of the caller's transaction. When SQLite finds the full-text
// index damaged (drifted totals left by a crash or by an older faulty write), the write is
// undone back to the savepoint, the full-text index is rebuilt from the rows and the write runs
// once more; a second failure is thrown as it is. Either way the write is kept whole or not at
// all, and the rows themselves are never touched by the mending.
template <class Write>
void with_full_text_mended(sqlite::Database& db, Write&& write) {
  db.exec("SAVEPOINT korvel_chunk");
  try {
    write();
  } catch (const sqlite::Error& error) {
    if (error.code() != kSqliteCorrupt || db.in_autocommit()) throw;
    db.exec("ROLLBACK TO korvel_chunk");
    log::warn("search", "The full-text index is damaged (" + error.message() +
                            "); rebuilding it from the stored rows");
    db.exec(kRebuildFts);
    write();
  }
  db.exec("RELEASE korvel_chunk");
}

// The triggers already keep the full-text index in step; the rebuild is a safety net whose
// failure changes nothing that was written.
void rebuild_full_text(sqlite::Database& db) {
  try {
    db.exec(kRebuildFts);
  } catch (const ContextError& error) {
    log::debug("search", "Full-text rebuild failed: " + error.message());
  }
}

void log_upserted(const PreparedFile& rows) {
  log::debug("search",
             "Upserted " + std::to_string(rows.symbols.size()) + " symbols for " + rows.file_path);
}

// The reads of the tools, the tracer and the context documents. Their texts are fixed, LIMITs
// included, since the documents and the tools' answers are read as they come.
constexpr std::string_view kCountUnits = "SELECT COUNT(*) FROM memory_units";
constexpr std::string_view kCountNonFileUnits =
    "SELECT COUNT(*) FROM memory_units WHERE unit_type != 'file'";
constexpr std::string_view kRecentFiles =
    "SELECT DISTINCT file_path FROM memory_units WHERE unit_type = 'file' "
    "ORDER BY updated_at DESC LIMIT 8";
// Commit rows carry no file path; they are not files with symbols.
constexpr std::string_view kRecentSymbolFilesPrefix =
    "SELECT DISTINCT file_path FROM memory_units WHERE unit_type != 'file' AND file_path IS NOT "
    "NULL ORDER BY updated_at DESC LIMIT ";
constexpr std::string_view kFileSymbolsPrefix =
    "SELECT symbol_name, symbol_type, semantic_intent FROM memory_units WHERE file_path = ?1 AND "
    "unit_type != 'file' LIMIT ";
constexpr std::string_view kStructuralFileSymbolsPrefix =
    "SELECT symbol_name, symbol_type, semantic_intent FROM memory_units WHERE file_path = ?1 AND "
    "unit_type != 'file' AND symbol_type IN ('class', 'struct', 'module', 'enum') LIMIT ";
constexpr std::string_view kSymbolDefinitions =
    "SELECT unit_type, file_path, content, semantic_intent, language FROM memory_units "
    "WHERE symbol_name = ?1 LIMIT 5";
// The three look-ups of a file by the path a tool was given, tried in this order. Equally new
// rows go to the later written, so a kept reader can give the same answer from its own list.
// An exact path is one probe of the path index: the path itself, or the root joined with it.
constexpr std::string_view kFileByExactPath =
    "SELECT file_path, content, language FROM memory_units "
    "WHERE file_path IN (?1, ?2) AND unit_type = 'file' ORDER BY updated_at DESC, rowid DESC "
    "LIMIT 1";
// The path ends with "/" and the argument, compared byte for byte.
constexpr std::string_view kFileByPathEnd =
    "SELECT file_path, content, language FROM memory_units "
    "WHERE unit_type = 'file' AND substr(CAST(file_path AS BLOB), -length(CAST(?1 AS BLOB))) = "
    "CAST(?1 AS BLOB) ORDER BY updated_at DESC, rowid DESC LIMIT 1";
// The path holds the argument as literal text, ASCII letters in either case.
constexpr std::string_view kFileByPathText =
    "SELECT file_path, content, language FROM memory_units "
    "WHERE unit_type = 'file' AND file_path LIKE ?1 ESCAPE '\\' "
    "ORDER BY updated_at DESC, rowid DESC LIMIT 1";
// The database file of the main schema; the project root is the folder above its `.korvel`.
constexpr std::string_view kMainDatabaseFile =
    "SELECT file FROM pragma_database_list WHERE name = 'main'";
// The symbol is matched literally: snake_case names are full of `_`.
constexpr std::string_view kFilesMentioning =
    "SELECT DISTINCT file_path FROM memory_units WHERE content LIKE ?1 ESCAPE '\\' AND unit_type "
    "= 'file'";


std::int64_t count_of(sqlite::Database& db, std::string_view sql) {
  sqlite::Statement statement = db.prepare(sql);
  return statement.step() ? statement.column_int64(0) : 0;
}

sqlite::Database open_index_file(const fs::path& db_path, bool create_if_missing) {
  return with_context("Cannot open local DB: " + text::path_text(db_path), [&] {
    return sqlite::Database::open(db_path, {.create_if_missing = create_if_missing,
                                            .busy_timeout = kLocalIndexBusyTimeout,
                                            .foreign_keys = true});
  });
}

// Switches to the write-ahead log and applies the schema where it is missing or of the old
// layout; see bootstrap_local_index.
void bring_up_to_date(sqlite::Database& db, const fs::path& db_path) {
  use_write_ahead_log(db, db_path);
  if (has_old_layout(db)) {
    log::debug("search", "Detected old schema. Re-bootstrapping database...");
    exec_ignoring_failure(db, "DROP TABLE IF EXISTS memory_units");
    exec_ignoring_failure(db, "DROP TABLE IF EXISTS memory_fts");
  } else if (schema_complete(db)) {
    return;
  }
  with_context("Failed to apply local schema", [&] { db.exec(kLocalSchema); });
}

constexpr std::string_view kDropSyncTriggers =
    "DROP TRIGGER IF EXISTS memory_units_ai; DROP TRIGGER IF EXISTS memory_units_ad; "
    "DROP TRIGGER IF EXISTS memory_units_au;";

}  // namespace

sqlite::Database open_local_index(const fs::path& db_path) {
  return open_index_file(db_path, /*create_if_missing=*/true);
}

sqlite::Database bootstrap_local_index(const fs::path& root) {
  const fs::path db_path = paths::local_index_path(root);
  sqlite::Database db = open_local_index(db_path);
  bring_up_to_date(db, db_path);
  return db;
}

void upsert_file(sqlite::Database& db, const fs::path& path, std::string_view file_hash,
                 const std::vector<parser::ParsedSymbol>& symbols) {
  const PreparedFile rows = prepare_file(path, file_hash, symbols);
  {
    RowWriter writer(db);
    sqlite::Transaction transaction(db, sqlite::Transaction::Mode::Immediate);
    writer.write(rows);
    transaction.commit();
  }
  rebuild_full_text(db);
  log_upserted(rows);
}

PreparedFile prepare_file(const fs::path& path, std::string_view file_hash,
                          std::vector<parser::ParsedSymbol> symbols,
                          std::optional<std::string_view> content_bytes) {
  // Symbols on one line share their signature; it is redacted once for the run of them.
  std::string last_signature;
  std::string last_redacted;
  for (parser::ParsedSymbol& symbol : symbols) {
    if (symbol.signature != last_signature) {
      last_signature = std::move(symbol.signature);
      last_redacted = std::string(
          text::cut_chars(sanitize::redact(last_signature), parser::kMaxSignatureChars));
    }
    symbol.signature = last_redacted;
    symbol.doc_comment = sanitize::redact(symbol.doc_comment);
  }
  std::vector<std::string> row_ids;
  row_ids.reserve(symbols.size() + 1);
  for (std::size_t i = 0; i <= symbols.size(); ++i) row_ids.push_back(new_uuid_text());
  return PreparedFile{
      .file_path = text::path_text(path),
      .language = parser::detect_language(path).value_or("unknown"),
      .content = file_content(path, content_bytes),
      .file_hash = std::string(file_hash),
      .symbols = std::move(symbols),
      .row_ids = std::move(row_ids),
  };
}

// Row-by-row trigger upkeep of the full-text index costs several times the inserts themselves
// (each statement flushes the full-text index's pending terms as a segment of its own), so a
// batch drops the triggers and indexes its rows in bulk, all inside its transaction; the schema
// statements (create-if-missing) put the triggers back unchanged.
//
// Into an index without rows (a first ingest) the rows are indexed in chunks as they are
// written, one statement per chunk of new rows, so the writing thread does this while the
// parsers work rather than after them; the full-text index is emptied first so that it matches
// the empty table whatever it held. Into an index with rows, or when a file of the batch replaces
// rows (the same path twice), the whole index is rebuilt once at the end, which also repairs an
// index that had drifted from its rows. Either way the index holds exactly the table's rows.
struct BatchWriter::Impl {
  explicit Impl(sqlite::Database& database)
      : db(database), transaction(database, sqlite::Transaction::Mode::Immediate) {
    {
      sqlite::Statement any = db.prepare("SELECT 1 FROM memory_units LIMIT 1");
      rebuild = any.step();
    }
    db.exec(kDropSyncTriggers);
    if (!rebuild) db.exec(kClearFts);
    writer.emplace(db);
  }

  void add(const PreparedFile& file) {
    if (writer->write(file)) rebuild = true;
    pending_chars += file.content.size() + 64 * file.symbols.size();
    if (!rebuild && pending_chars >= kFtsChunkChars) index_new_rows();
  }

  // Indexes the rows written since the last chunk; they are the rows after `indexed_to`, since
  // nothing was deleted and rowids only grow.
  void index_new_rows() {
    if (!chunk) chunk.emplace(db.prepare(kIndexRowsAfter));
    chunk->bind(1, indexed_to);
    run_once(*chunk);
    indexed_to = last_rowid();
    pending_chars = 0;
  }

  std::int64_t last_rowid() {
    sqlite::Statement max = db.prepare("SELECT COALESCE(MAX(rowid), 0) FROM memory_units");
    return max.step() ? max.column_int64(0) : 0;
  }

  // Text between chunks: large enough that a chunk's segment is worth writing, small enough
  // that the last chunk, which the batch waits for, is short.
  static constexpr std::size_t kFtsChunkChars = std::size_t{1} << 20;

  sqlite::Database& db;
  sqlite::Transaction transaction;
  bool rebuild = true;  // rebuild the whole full-text index at the end rather than by chunks
  std::optional<RowWriter> writer;
  std::optional<sqlite::Statement> chunk;
  std::int64_t indexed_to = 0;  // rows up to this rowid are in the full-text index
  std::size_t pending_chars = 0;
  std::vector<std::pair<std::string, std::size_t>> written;  // for the debug log after commit
};

BatchWriter::BatchWriter(sqlite::Database& db) : impl_(std::make_unique<Impl>(db)) {}

BatchWriter::~BatchWriter() = default;

void BatchWriter::add(const PreparedFile& file) {
  impl_->add(file);
  impl_->written.emplace_back(file.file_path, file.symbols.size());
}

void BatchWriter::finish() {
  if (impl_->rebuild) {
    impl_->writer.reset();
    impl_->db.exec(kRebuildFts);
  } else {
    impl_->index_new_rows();
    impl_->writer.reset();
  }
  impl_->chunk.reset();
  impl_->db.exec(kLocalSchema);
  impl_->transaction.commit();
  for (const auto& [file_path, symbols] : impl_->written) {
    log::debug("search", "Upserted " + std::to_string(symbols) + " symbols for " + file_path);
  }
  impl_->written.clear();
}

namespace {

// The rows RowWriter writes for a file, written with as few statements as the parameter limit
// allows: with the triggers in place every statement leaves a full-text segment of its own, and
// fewer segments mean less merging, now and later. The file row leaves the symbol columns NULL,
// as its own insert does.
void write_rows_in_few_statements(sqlite::Database& db, const PreparedFile& rows) {
  constexpr int kColumns = 11;
  constexpr std::size_t kRowsPerStatement = 256;
  const std::string now = rfc3339::format(now_utc(), rfc3339::Offset::PlusZero);

  sqlite::Statement delete_rows = db.prepare(kDeleteFileRows);
  delete_rows.bind(1, rows.file_path);
  delete_rows.run();

  const std::size_t total = rows.symbols.size() + 1;  // the file row first
  for (std::size_t first = 0; first < total; first += kRowsPerStatement) {
    const std::size_t count = std::min(kRowsPerStatement, total - first);
    std::string sql =
        "INSERT INTO memory_units (id, unit_type, file_path, symbol_name, symbol_type, language, "
        "content, semantic_intent, sha256, created_at, updated_at) VALUES ";
    for (std::size_t i = 0; i < count; ++i) {
      sql += i == 0 ? "(?,?,?,?,?,?,?,?,?,?,?)" : ",(?,?,?,?,?,?,?,?,?,?,?)";
    }
    sqlite::Statement insert = db.prepare(sql);
    RowIds row_ids(rows);
    std::vector<std::string> ids;
    ids.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      const int base = static_cast<int>(i) * kColumns;
      ids.emplace_back(row_ids.at(first + i));
      insert.bind(base + 1, ids.back());
      insert.bind(base + 3, rows.file_path);
      insert.bind(base + 9, rows.file_hash);
      insert.bind(base + 10, now);
      insert.bind(base + 11, now);
      if (first + i == 0) {
        insert.bind(base + 2, "file");
        insert.bind(base + 4, nullptr);
        insert.bind(base + 5, nullptr);
        insert.bind(base + 6, rows.language);
        insert.bind(base + 7, rows.content);
        insert.bind(base + 8, nullptr);
        continue;
      }
      const parser::ParsedSymbol& symbol = rows.symbols[first + i - 1];
      const std::string_view kind = parser::symbol_kind_text(symbol.kind);
      insert.bind(base + 2, kind);
      insert.bind(base + 4, symbol.name);
      insert.bind(base + 5, kind);
      insert.bind(base + 6, symbol.language);
      insert.bind(base + 7, symbol.signature);
      insert.bind(base + 8, symbol.doc_comment);
    }
    insert.run();
  }
}

}  // namespace

void replace_file_rows(sqlite::Database& db, const PreparedFile& file) {
  {
    sqlite::Transaction transaction(db, sqlite::Transaction::Mode::Immediate);
    with_full_text_mended(db, [&] { write_rows_in_few_statements(db, file); });
    transaction.commit();
  }
  log_upserted(file);
}

void upsert_files(sqlite::Database& db, const std::vector<FileUpsert>& files) {
  if (files.empty()) return;
  BatchWriter batch(db);
  for (const FileUpsert& file : files) {
    batch.add(prepare_file(file.path, file.file_hash, file.symbols, file.content_bytes));
  }
  batch.finish();
}

std::string_view query_sql(QueryForm form) {
  switch (form) {
    case QueryForm::OneShot:
      return kOneShotQuery;
    case QueryForm::Interactive:
      return kInteractiveQuery;
    case QueryForm::Mcp:
      return kMcpQuery;
  }
  fail_fast("unknown query form");
}

namespace {

// The rows of a bound full-text statement of `form`.
std::vector<SearchHit> hits_of(sqlite::Statement& statement, QueryForm form) {
  const bool with_intent = form == QueryForm::Interactive;
  std::vector<SearchHit> hits;
  while (statement.step()) {
    SearchHit hit;
    int column = 0;
    hit.unit_type = statement.column_text(column++);
    hit.file_path = statement.column_optional_text(column++);
    hit.symbol_name = statement.column_optional_text(column++);
    if (with_intent) hit.semantic_intent = statement.column_optional_text(column++);
    hit.snippet = statement.column_optional_text(column);
    hits.push_back(std::move(hit));
  }
  return hits;
}

}  // namespace

std::vector<SearchHit> full_text_search(sqlite::Database& db, std::string_view query,
                                        QueryForm form, std::int64_t limit) {
  sqlite::Statement statement = db.prepare(query_sql(form));
  statement.bind(1, query);
  if (form == QueryForm::OneShot) statement.bind(2, limit);
  return hits_of(statement, form);
}

std::optional<std::string> check_integrity(sqlite::Database& db) {
  bool query_only = false;
  {
    sqlite::Statement setting = db.prepare("PRAGMA query_only");
    query_only = setting.step() && setting.column_int64(0) != 0;
  }
  if (query_only) db.exec("PRAGMA query_only = OFF");
  std::optional<std::string> damage;
  try {
    db.exec(kCheckFts);
  } catch (const sqlite::Error& error) {
    if (error.code() != kSqliteCorrupt) {
      if (query_only) exec_ignoring_failure(db, "PRAGMA query_only = ON");
      throw;
    }
    damage = error.message();
  }
  if (query_only) db.exec("PRAGMA query_only = ON");
  return damage;
}

IndexState index_state(const fs::path& root) {
  std::error_code error;
  const fs::file_status status = fs::status(paths::local_index_path(root), error);
  if (!error) return IndexState::Present;
  // ENOENT and ENOTDIR give not_found; every other failure leaves the type unknown or none.
  return status.type() == fs::file_type::not_found ? IndexState::Missing
                                                   : IndexState::Uninspectable;
}

std::optional<sqlite::Database> open_index_if_present(const fs::path& root) {
  if (index_state(root) != IndexState::Present) return std::nullopt;
  const fs::path db_path = paths::local_index_path(root);
  sqlite::Database db = open_index_file(db_path, /*create_if_missing=*/false);
  bring_up_to_date(db, db_path);
  return db;
}

std::int64_t count_units(sqlite::Database& db) { return count_of(db, kCountUnits); }

std::int64_t count_non_file_units(sqlite::Database& db) {
  return count_of(db, kCountNonFileUnits);
}

std::vector<std::string> recent_files(sqlite::Database& db) {
  sqlite::Statement statement = db.prepare(kRecentFiles);
  std::vector<std::string> paths;
  while (statement.step()) {
    if (statement.is_null(0)) continue;
    paths.push_back(text::lossy(statement.column_text(0)));
  }
  return paths;
}

std::vector<std::string> recent_symbol_files(sqlite::Database& db, int limit) {
  sqlite::Statement statement =
      db.prepare(std::string(kRecentSymbolFilesPrefix) + std::to_string(limit));
  std::vector<std::string> paths;
  while (statement.step()) paths.push_back(text::lossy(statement.column_text(0)));
  return paths;
}

std::vector<FileSymbol> file_symbols(sqlite::Database& db, const std::string& file_path,
                                     int limit, bool structural_only) {
  sqlite::Statement statement = db.prepare(
      std::string(structural_only ? kStructuralFileSymbolsPrefix : kFileSymbolsPrefix) +
      std::to_string(limit));
  statement.bind(1, file_path);
  std::vector<FileSymbol> symbols;
  while (statement.step()) {
    std::optional<std::string> intent = statement.column_optional_text(2);
    if (intent) intent = text::lossy(*intent);
    symbols.push_back({text::lossy(statement.column_text(0)),
                       text::lossy(statement.column_text(1)), std::move(intent)});
  }
  return symbols;
}

namespace {

// The rows of a bound statement of kSymbolDefinitions' columns, added to `out`; the first row
// of one of kFileByPartialPath's. Shared with the kept reader, which reads the same rows by rowid.
void add_definitions(sqlite::Statement& statement, std::vector<SymbolDefinition>& out) {
  while (statement.step()) {
    out.push_back({statement.column_text_lossy(0), statement.column_text_lossy(1),
                   statement.column_text_lossy(2), statement.column_optional_text_lossy(3),
                   statement.column_optional_text_lossy(4)});
  }
  statement.reset();
}

std::optional<IndexedFile> first_file(sqlite::Statement& statement) {
  std::optional<IndexedFile> file;
  if (statement.step()) {
    file = IndexedFile{statement.column_text_lossy(0), statement.column_text_lossy(1),
                       statement.column_optional_text_lossy(2)};
  }
  statement.reset();
  return file;
}

}  // namespace

std::vector<SymbolDefinition> find_symbol_definitions(sqlite::Database& db,
                                                      const std::string& name) {
  sqlite::Statement statement = db.prepare(kSymbolDefinitions);
  statement.bind(1, name);
  std::vector<SymbolDefinition> definitions;
  add_definitions(statement, definitions);
  return definitions;
}

namespace {

// The project root of the index `db` is the file of, as the stored paths spell it: the folder
// above the one holding the database file. Empty for a database without a file.
std::string index_root_text(sqlite::Database& db) {
  sqlite::Statement statement = db.prepare(kMainDatabaseFile);
  if (!statement.step() || statement.is_null(0)) return {};
  const std::string file = statement.column_text(0);
  if (file.empty()) return {};
  return text::path_text(fs::path(file).parent_path().parent_path());
}

// The path the argument names when read relative to `root`; none when it is absolute (then it
// is tried as it is) or there is no root.
std::optional<std::string> rooted(const std::string& root, const std::string& path) {
  if (root.empty() || path.empty() || path.front() == '/') return std::nullopt;
  return root.back() == '/' ? root + path : root + "/" + path;
}

// An argument no stored path can match: nothing, text holding a NUL (SQLite would read the
// text only up to it) or text that is not UTF-8 (the indexers store no such path).
bool matches_no_path(const std::string& partial_path) {
  return partial_path.empty() || partial_path.find('\0') != std::string::npos ||
         !text::is_valid_utf8(partial_path);
}

std::optional<IndexedFile> file_by_exact_path(sqlite::Statement& statement,
                                              const std::string& root,
                                              const std::string& partial_path) {
  statement.bind(1, partial_path);
  statement.bind(2, rooted(root, partial_path));
  return first_file(statement);
}

}  // namespace

std::optional<IndexedFile> find_file_by_partial_path(sqlite::Database& db,
                                                     const std::string& partial_path) {
  if (matches_no_path(partial_path)) return std::nullopt;
  {
    sqlite::Statement exact = db.prepare(kFileByExactPath);
    if (auto file = file_by_exact_path(exact, index_root_text(db), partial_path)) return file;
  }
  {
    sqlite::Statement end = db.prepare(kFileByPathEnd);
    end.bind(1, "/" + partial_path);
    if (auto file = first_file(end)) return file;
  }
  const std::string pattern = sqlite::like_contains_pattern(partial_path);
  // A pattern longer than SQLite takes is longer than any path it could be found in.
  if (pattern.size() > static_cast<std::size_t>(db.like_pattern_limit())) return std::nullopt;
  sqlite::Statement holding = db.prepare(kFileByPathText);
  holding.bind(1, pattern);
  return first_file(holding);
}

std::vector<std::string> files_mentioning(sqlite::Database& db, std::string_view symbol) {
  sqlite::Statement statement = db.prepare(kFilesMentioning);
  statement.bind(1, sqlite::like_contains_pattern(symbol));
  std::vector<std::string> paths;
  while (statement.step()) paths.push_back(statement.column_text(0));
  return paths;
}

namespace {

constexpr std::string_view kStoredFile =
    "SELECT sha256, COUNT(*) FROM memory_units WHERE file_path = ?1 GROUP BY sha256 LIMIT 1";

std::optional<StoredFile> stored_file_by(sqlite::Statement& statement,
                                         const std::string& file_path) {
  statement.reset();
  statement.bind(1, file_path);
  std::optional<StoredFile> found;
  if (statement.step()) {
    found = StoredFile{statement.column_optional_text(0).value_or(""), statement.column_int64(1)};
  }
  statement.reset();
  return found;
}

}  // namespace

std::optional<StoredFile> find_stored_file(sqlite::Database& db, const std::string& file_path) {
  sqlite::Statement statement = db.prepare(kStoredFile);
  return stored_file_by(statement, file_path);
}

std::unordered_map<std::string, StoredFile> stored_files(sqlite::Database& db) {
  sqlite::Statement statement = db.prepare(
      "SELECT file_path, sha256, COUNT(*) FROM memory_units WHERE file_path IS NOT NULL "
      "GROUP BY file_path, sha256");
  std::unordered_map<std::string, StoredFile> out;
  while (statement.step()) {
    StoredFile file{statement.column_optional_text(1).value_or(""), statement.column_int64(2)};
    const auto [at, fresh] = out.try_emplace(statement.column_text(0), file);
    if (!fresh) {
      at->second.hash.clear();  // rows of two versions: matches no file's hash
      at->second.rows += file.rows;
    }
  }
  return out;
}

namespace {

// The bounds of the paths below `folder` ("{folder}/" up to "{folder}0"; "0" follows "/").
std::pair<std::string, std::string> below_bounds(const std::string& folder) {
  return {folder + "/", folder + "0"};
}

constexpr std::string_view kPathsAtOrBelow =
    "SELECT DISTINCT file_path FROM memory_units WHERE file_path = ?1 OR "
    "(file_path >= ?2 AND file_path < ?3) ORDER BY file_path";
constexpr std::string_view kDeleteRowsBelow =
    "DELETE FROM memory_units WHERE file_path >= ?1 AND file_path < ?2";

// Chunks up to this many files and removals go through the triggers; beyond it the full-text
// work is done in bulk, which costs a schema change (the triggers are set aside) but writes a
// few full-text segments instead of two per file.
constexpr std::size_t kTriggerChunkLimit = 16;

constexpr std::string_view kCreateChunkPaths =
    "CREATE TEMP TABLE IF NOT EXISTS chunk_paths (path TEXT PRIMARY KEY)";
constexpr std::string_view kAddChunkPath = "INSERT OR IGNORE INTO temp.chunk_paths (path) VALUES (?1)";
constexpr std::string_view kClearChunkPaths = "DELETE FROM temp.chunk_paths";
// The rows a chunk removes, each once however many of its paths and folders hold it: a folder
// removal names the rows of its files again, and a row un-indexed twice drifts the full-text
// totals (SQLite then reports the index as malformed, or ranks with wrong figures).
constexpr std::string_view kCreateChunkRows =
    "CREATE TEMP TABLE IF NOT EXISTS chunk_rows (row INTEGER PRIMARY KEY)";
constexpr std::string_view kMarkChunkPathRows =
    "INSERT OR IGNORE INTO temp.chunk_rows (row) SELECT rowid FROM memory_units "
    "WHERE file_path IN (SELECT path FROM temp.chunk_paths)";
constexpr std::string_view kMarkRowsBelow =
    "INSERT OR IGNORE INTO temp.chunk_rows (row) SELECT rowid FROM memory_units "
    "WHERE file_path >= ?1 AND file_path < ?2";
// What the delete trigger does for each row, for the marked rows.
constexpr std::string_view kUnindexChunkRows =
    "INSERT INTO memory_fts(memory_fts, rowid, id, content, symbol_name, symbol_type, file_path, "
    "semantic_intent) SELECT 'delete', rowid, id, content, symbol_name, symbol_type, file_path, "
    "semantic_intent FROM memory_units WHERE rowid IN (SELECT row FROM temp.chunk_rows)";
constexpr std::string_view kDeleteChunkRows =
    "DELETE FROM memory_units WHERE rowid IN (SELECT row FROM temp.chunk_rows)";
constexpr std::string_view kClearChunkRows = "DELETE FROM temp.chunk_rows";

std::int64_t max_rowid(sqlite::Database& db) {
  sqlite::Statement max = db.prepare("SELECT COALESCE(MAX(rowid), 0) FROM memory_units");
  return max.step() ? max.column_int64(0) : 0;
}

}  // namespace

void widen_page_cache(sqlite::Database& db) {
  try {
    db.exec("PRAGMA cache_size = -65536");
  } catch (const ContextError& error) {
    log::debug("search", "Page cache left as it was: " + error.message());
  }
}

namespace {

std::vector<std::string> paths_at_or_below(sqlite::Statement& statement,
                                           const std::string& folder_path) {
  const auto [low, high] = below_bounds(folder_path);
  statement.reset();
  statement.bind_all(folder_path, low, high);
  std::vector<std::string> paths;
  while (statement.step()) paths.push_back(statement.column_text(0));
  statement.reset();
  return paths;
}

}  // namespace

std::vector<std::string> stored_paths_at_or_below(sqlite::Database& db,
                                                  const std::string& folder_path) {
  sqlite::Statement statement = db.prepare(kPathsAtOrBelow);
  return paths_at_or_below(statement, folder_path);
}

StoredRows::StoredRows(sqlite::Database& db)
    : one_(db.prepare(kStoredFile)), below_(db.prepare(kPathsAtOrBelow)) {}

StoredRows::~StoredRows() = default;

std::optional<StoredFile> StoredRows::of(const std::string& file_path) {
  return stored_file_by(one_, file_path);
}

std::vector<std::string> StoredRows::at_or_below(const std::string& folder_path) {
  return paths_at_or_below(below_, folder_path);
}

ChunkWrite::ChunkWrite(sqlite::Database& db)
    : db_(db), transaction_(db, sqlite::Transaction::Mode::Immediate) {}

ChunkWrite::~ChunkWrite() = default;

std::optional<StoredFile> ChunkWrite::stored(const std::string& file_path) {
  return find_stored_file(db_, file_path);
}

void ChunkWrite::commit(const std::vector<PreparedFile>& files,
                        const std::vector<RowRemoval>& removals) {
  // A path given twice keeps its later rows, at the later place, as two upserts would.
  std::unordered_map<std::string_view, std::size_t> last;
  for (std::size_t i = 0; i < files.size(); ++i) last[files[i].file_path] = i;
  std::vector<const PreparedFile*> kept;
  kept.reserve(last.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (last[files[i].file_path] == i) kept.push_back(&files[i]);
  }

  with_full_text_mended(db_, [&] {
    if (kept.size() + removals.size() <= kTriggerChunkLimit) {
      sqlite::Statement delete_path = db_.prepare(kDeleteFileRows);
      for (const RowRemoval& removal : removals) {
        delete_path.bind(1, removal.file_path);
        run_once(delete_path);
        if (removal.below) {
          const auto [low, high] = below_bounds(removal.file_path);
          sqlite::Statement below = db_.prepare(kDeleteRowsBelow);
          below.bind_all(low, high);
          below.run();
        }
      }
      for (const PreparedFile* file : kept) write_rows_in_few_statements(db_, *file);
    } else {
      {
        sqlite::Statement any = db_.prepare("SELECT 1 FROM memory_units LIMIT 1");
        // An empty table: the full-text index starts empty too, whatever it held.
        if (!any.step()) db_.exec(kClearFts);
      }
      db_.exec(kDropSyncTriggers);
      db_.exec(kCreateChunkPaths);
      {
        sqlite::Statement add = db_.prepare(kAddChunkPath);
        for (const PreparedFile* file : kept) {
          add.bind(1, file->file_path);
          run_once(add);
        }
        for (const RowRemoval& removal : removals) {
          add.bind(1, removal.file_path);
          run_once(add);
        }
      }
      db_.exec(kCreateChunkRows);
      db_.exec(kMarkChunkPathRows);
      {
        sqlite::Statement mark_below = db_.prepare(kMarkRowsBelow);
        for (const RowRemoval& removal : removals) {
          if (!removal.below) continue;
          const auto [low, high] = below_bounds(removal.file_path);
          mark_below.bind_all(low, high);
          run_once(mark_below);
        }
      }
      db_.exec(kUnindexChunkRows);
      db_.exec(kDeleteChunkRows);
      db_.exec(kClearChunkRows);
      db_.exec(kClearChunkPaths);

      // Every row inserted now gets a rowid above those left, so the new rows are those above it.
      const std::int64_t before = max_rowid(db_);
      std::optional<std::int64_t> first;
      {
        RowWriter writer(db_);
        for (const PreparedFile* file : kept) {
          const std::int64_t rowid = writer.insert(*file);
          if (!first) first = rowid;
        }
      }
      if (first && *first <= before) {
        db_.exec(kRebuildFts);  // rowids reused at the top of their range: index everything
      } else if (first) {
        sqlite::Statement index = db_.prepare(kIndexRowsAfter);
        index.bind(1, before);
        index.run();
      }
      db_.exec(kLocalSchema);
    }
  });
  transaction_.commit();
  for (const PreparedFile* file : kept) log_upserted(*file);
}

// ---- the kept reader ----------------------------------------------------------------------

namespace {

// Every file row with a path, newest first, as the path look-ups order them.
constexpr std::string_view kRankedFileRows =
    "SELECT rowid, file_path FROM memory_units WHERE unit_type = 'file' AND file_path IS NOT NULL "
    "ORDER BY updated_at DESC, rowid DESC";
constexpr std::string_view kFileByRowid =
    "SELECT file_path, content, language FROM memory_units WHERE rowid = ?1";
// kSymbolDefinitions scans the table (no index holds the name), meeting rows in rowid order; a
// name equals a bound text only when it is a text of the same bytes.
constexpr std::string_view kNamedRows =
    "SELECT rowid, symbol_name FROM memory_units WHERE typeof(symbol_name) = 'text' ORDER BY rowid";
constexpr std::string_view kDefinitionByRowid =
    "SELECT unit_type, file_path, content, semantic_intent, language FROM memory_units "
    "WHERE rowid = ?1";
constexpr std::size_t kMaxDefinitions = 5;  // kSymbolDefinitions' LIMIT

using NamedRows = std::unordered_map<std::string, std::vector<std::int64_t>>;

// The first kMaxDefinitions rowids of every name, in the order kSymbolDefinitions meets them.
NamedRows named_rows(sqlite::Database& db) {
  NamedRows rows;
  sqlite::Statement statement = db.prepare(kNamedRows);
  while (statement.step()) {
    std::vector<std::int64_t>& first = rows[statement.column_text(1)];
    if (first.size() < kMaxDefinitions) first.push_back(statement.column_int64(0));
  }
  return rows;
}

char fold_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string folded(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = fold_ascii(c);
  return out;
}

struct RankedPath {
  std::string path;
  std::string folded_path;
  std::int64_t rowid;
};

std::vector<RankedPath> ranked_paths(sqlite::Database& db) {
  std::vector<RankedPath> paths;
  sqlite::Statement statement = db.prepare(kRankedFileRows);
  while (statement.step()) {
    std::string path = statement.column_text(1);
    std::string folded_path = folded(path);
    paths.push_back({std::move(path), std::move(folded_path), statement.column_int64(0)});
  }
  return paths;
}

}  // namespace

struct IndexReader::Impl {
  sqlite::Database db;
  sqlite::Statement data_version;
  std::optional<std::int64_t> seen_version;
  bool in_read = false;
  bool broken = false;
  std::optional<sqlite::Statement> search;
  std::optional<sqlite::Statement> file_by_rowid;
  std::optional<sqlite::Statement> definition_by_rowid;
  std::optional<sqlite::Statement> file_by_exact_path;
  std::optional<std::string> root;  // index_root_text, read once
  // Of seen_version, so that a look-up reads the rows it answers with instead of every row.
  std::optional<std::vector<RankedPath>> paths;
  std::optional<NamedRows> names;

  explicit Impl(sqlite::Database handle)
      : db(std::move(handle)), data_version(db.prepare("PRAGMA data_version")) {}

  sqlite::Statement& cached(std::optional<sqlite::Statement>& slot, std::string_view sql) {
    if (!slot) slot.emplace(db.prepare(sql));
    return *slot;
  }
};

IndexReader::IndexReader(sqlite::Database db) : impl_(std::make_unique<Impl>(std::move(db))) {}

IndexReader::~IndexReader() = default;

bool IndexReader::begin_read() {
  Impl& impl = *impl_;
  impl.db.exec("BEGIN");
  impl.in_read = true;
  impl.data_version.reset();
  if (!impl.data_version.step()) throw ContextError("PRAGMA data_version gave no row");
  const std::int64_t version = impl.data_version.column_int64(0);
  impl.data_version.reset();
  const bool changed = impl.seen_version && *impl.seen_version != version;
  if (changed) {
    impl.paths.reset();
    impl.names.reset();
  }
  impl.seen_version = version;
  return changed;
}

void IndexReader::end_read() noexcept {
  Impl& impl = *impl_;
  if (!impl.in_read) return;
  impl.in_read = false;
  for (std::optional<sqlite::Statement>* slot :
       {&impl.search, &impl.file_by_rowid, &impl.definition_by_rowid, &impl.file_by_exact_path}) {
    if (*slot) (*slot)->reset();
  }
  if (impl.db.in_autocommit()) return;
  try {
    impl.db.exec("COMMIT");
  } catch (const std::exception&) {
    impl.broken = true;
  }
}

bool IndexReader::usable() const { return !impl_->broken; }

// Text FTS5 refuses is searched once more as a phrase of its words (fts_query).
std::vector<SearchHit> IndexReader::mcp_search(std::string_view query) {
  return fts_query::with_phrase_retry(query, [&](std::string_view text) {
    sqlite::Statement& statement = impl_->cached(impl_->search, query_sql(QueryForm::Mcp));
    statement.reset();
    statement.bind(1, text);
    std::vector<SearchHit> hits = hits_of(statement, QueryForm::Mcp);
    statement.reset();
    return hits;
  });
}

std::vector<SymbolDefinition> IndexReader::find_symbol_definitions(const std::string& name) {
  Impl& impl = *impl_;
  if (!impl.names) impl.names = named_rows(impl.db);
  std::vector<SymbolDefinition> definitions;
  const auto found = impl.names->find(name);
  if (found == impl.names->end()) return definitions;
  sqlite::Statement& statement = impl.cached(impl.definition_by_rowid, kDefinitionByRowid);
  for (const std::int64_t rowid : found->second) {
    statement.bind(1, rowid);
    add_definitions(statement, definitions);
  }
  return definitions;
}

// The exact path is the same probe as the one-shot look-up's; the path's end and the text in it
// are looked for in the kept list of paths, newest first, and the row found read by its rowid.
// Paths are valid UTF-8 (the indexers index no others), where folding ASCII letters byte for byte
// is what LIKE does.
std::optional<IndexedFile> IndexReader::find_file_by_partial_path(
    const std::string& partial_path) {
  Impl& impl = *impl_;
  if (matches_no_path(partial_path)) return std::nullopt;
  if (!impl.root) impl.root = index_root_text(impl.db);
  sqlite::Statement& exact = impl.cached(impl.file_by_exact_path, kFileByExactPath);
  if (auto file = file_by_exact_path(exact, *impl.root, partial_path)) return file;

  if (!impl.paths) impl.paths = ranked_paths(impl.db);
  const std::vector<RankedPath>& paths = *impl.paths;
  const std::string end = "/" + partial_path;
  auto found = std::find_if(paths.begin(), paths.end(), [&](const RankedPath& row) {
    return row.path.size() >= end.size() &&
           row.path.compare(row.path.size() - end.size(), end.size(), end) == 0;
  });
  if (found == paths.end()) {
    const std::string wanted = folded(partial_path);
    const std::boyer_moore_horspool_searcher holds(wanted.begin(), wanted.end());
    found = std::find_if(paths.begin(), paths.end(), [&](const RankedPath& row) {
      return std::search(row.folded_path.begin(), row.folded_path.end(), holds) !=
             row.folded_path.end();
    });
  }
  if (found == paths.end()) return std::nullopt;
  sqlite::Statement& statement = impl.cached(impl.file_by_rowid, kFileByRowid);
  statement.bind(1, found->rowid);
  return first_file(statement);
}

void IndexReader::skip_checkpoint_on_close() noexcept {
  impl_->db.skip_checkpoint_on_close();
}

}  // namespace korvel::search
