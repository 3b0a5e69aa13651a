#include "base/sqlite.hpp"

#include "base/error.hpp"
#include "base/libsqlite.hpp"
#include "base/text.hpp"

namespace korvel::sqlite {

namespace {

// SQLite's table. Only `Database::open` can meet a library that failed to load: every other caller
// holds a handle that an open returned.
const libsqlite::Api& lib() { return libsqlite::api(); }

[[noreturn]] void throw_db(sqlite3* db, int rc) {
  const char* message = db ? lib().sqlite3_errmsg(db) : lib().sqlite3_errstr(rc);
  throw ContextError(message ? message : lib().sqlite3_errstr(rc));
}

}  // namespace

Database Database::open(const std::filesystem::path& path, const OpenOptions& options) {
  int flags = options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (options.create_if_missing && !options.read_only) flags |= SQLITE_OPEN_CREATE;
  flags |= SQLITE_OPEN_NOMUTEX;
  sqlite3* db = nullptr;
  const int rc = lib().sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    const std::string message = db ? lib().sqlite3_errmsg(db) : lib().sqlite3_errstr(rc);
    lib().sqlite3_close_v2(db);
    throw ContextError(message);
  }
  Database database(db);
  lib().sqlite3_extended_result_codes(db, 0);
  lib().sqlite3_busy_timeout(db, static_cast<int>(options.busy_timeout.count()));
  if (options.foreign_keys) database.exec("PRAGMA foreign_keys = ON");
  return database;
}

Database::Database(Database&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    if (db_) lib().sqlite3_close_v2(db_);
    db_ = other.db_;
    other.db_ = nullptr;
  }
  return *this;
}

Database::~Database() {
  if (db_) lib().sqlite3_close_v2(db_);
}

void Database::exec(std::string_view sql) {
  const std::string text(sql);
  char* message = nullptr;
  const int rc = lib().sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string error = message ? message : lib().sqlite3_errstr(rc);
    lib().sqlite3_free(message);
    throw ContextError(error);
  }
}

Statement Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc =
      lib().sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) throw_db(db_, rc);
  return Statement(db_, stmt);
}

std::int64_t Database::last_insert_rowid() const { return lib().sqlite3_last_insert_rowid(db_); }

int Database::changes() const { return lib().sqlite3_changes(db_); }

bool Database::in_autocommit() const { return lib().sqlite3_get_autocommit(db_) != 0; }

int Database::like_pattern_limit() const {
  return lib().sqlite3_limit(db_, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1);
}

void Database::skip_checkpoint_on_close() noexcept {
  lib().sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

bool Database::table_exists(std::string_view table) {
  Statement stmt = prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
  stmt.bind(1, table);
  return stmt.step();
}

void copy_database(Database& from, Database& to) {
  const libsqlite::Api& api = lib();
  sqlite3_backup* backup = api.sqlite3_backup_init(to.handle(), "main", from.handle(), "main");
  if (backup == nullptr) throw ContextError(api.sqlite3_errmsg(to.handle()));
  // One step copies every page under a single read lock of the source.
  const int step = api.sqlite3_backup_step(backup, -1);
  const int finish = api.sqlite3_backup_finish(backup);
  if (step != SQLITE_DONE || finish != SQLITE_OK) {
    const int code = step != SQLITE_DONE ? step : finish;
    const bool reported = api.sqlite3_errcode(to.handle()) == code;
    throw ContextError(reported ? api.sqlite3_errmsg(to.handle()) : api.sqlite3_errstr(code));
  }
}

Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) {
  other.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) lib().sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = other.stmt_;
    other.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) lib().sqlite3_finalize(stmt_);
}

void Statement::check(int rc) const {
  if (rc != SQLITE_OK) throw_db(db_, rc);
}

Statement& Statement::bind(int index, std::int64_t value) {
  check(lib().sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, double value) {
  check(lib().sqlite3_bind_double(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
  check(lib().sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                            SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, std::nullptr_t) {
  check(lib().sqlite3_bind_null(stmt_, index));
  return *this;
}

bool Statement::step() {
  const int rc = lib().sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw_db(db_, rc);
}

void Statement::run() {
  while (step()) {
  }
}

void Statement::reset() {
  lib().sqlite3_reset(stmt_);
  lib().sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return lib().sqlite3_column_count(stmt_); }

bool Statement::is_null(int column) const {
  return lib().sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::int64_t Statement::column_int64(int column) const {
  return lib().sqlite3_column_int64(stmt_, column);
}

double Statement::column_double(int column) const {
  return lib().sqlite3_column_double(stmt_, column);
}

std::string Statement::column_text(int column) const {
  const auto* data = reinterpret_cast<const char*>(lib().sqlite3_column_text(stmt_, column));
  const int size = lib().sqlite3_column_bytes(stmt_, column);
  return data ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

std::optional<std::string> Statement::column_optional_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return column_text(column);
}

std::string Statement::column_text_lossy(int column) const {
  std::string bytes = column_text(column);
  if (text::is_valid_utf8(bytes)) return bytes;
  return text::lossy(bytes);
}

std::optional<std::string> Statement::column_optional_text_lossy(int column) const {
  if (is_null(column)) return std::nullopt;
  return column_text_lossy(column);
}

std::optional<std::int64_t> Statement::column_optional_int64(int column) const {
  if (is_null(column)) return std::nullopt;
  return column_int64(column);
}

std::string Statement::column_name(int column) const {
  const char* name = lib().sqlite3_column_name(stmt_, column);
  return name ? name : "";
}

namespace {

// Virtual-machine steps between two looks at the clock: small enough that a statement spending
// long in few steps (a LIKE over large texts) is still stopped near its deadline.
constexpr int kTimeLimitCheckSteps = 100;

}  // namespace

TimeLimit::TimeLimit(Database& db, std::chrono::milliseconds limit)
    : db_(db.handle()), deadline_(std::chrono::steady_clock::now() + limit) {
  lib().sqlite3_progress_handler(db_, kTimeLimitCheckSteps, &TimeLimit::expired, this);
}

TimeLimit::~TimeLimit() { lib().sqlite3_progress_handler(db_, 0, nullptr, nullptr); }

int TimeLimit::expired(void* self) {
  auto* limit = static_cast<TimeLimit*>(self);
  if (std::chrono::steady_clock::now() < limit->deadline_) return 0;
  limit->fired_ = true;
  return 1;
}

Transaction::Transaction(Database& db, Mode mode) : db_(db) {
  db_.exec(mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN");
}

Transaction::~Transaction() {
  if (!done_) {
    try {
      db_.exec("ROLLBACK");
    } catch (...) {
    }
  }
}

void Transaction::commit() {
  db_.exec("COMMIT");
  done_ = true;
}

std::string like_contains_pattern(std::string_view text) {
  std::string pattern = "%";
  for (const char c : text) {
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  return pattern;
}

}  // namespace korvel::sqlite
