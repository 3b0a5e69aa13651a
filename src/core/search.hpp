#pragma once
// The project's searchable memory, `<root>/.korvel/index.sqlite`: its schema, the rows of each
// indexed source file (one "file" row plus one row per parsed symbol) and the full-text query
// over them.
//
// Each command, server connection or watcher opens its own handle; processes share the file
// through SQLite's locking with a busy timeout of 1.5 s. A handle is used by one thread at a
// time. Every text stored from a file has passed through `sanitize::redact`.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite.hpp"
#include "core/parser.hpp"

namespace korvel::search {

namespace fs = std::filesystem;

inline constexpr std::chrono::milliseconds kLocalIndexBusyTimeout{1500};
// File contents are stored cut to this many characters (code points).
inline constexpr std::size_t kMaxContentChars = 8192;

// Opens (creating when missing) the index database at `db_path`; applies no schema.
// Throws ContextError "Cannot open local DB: {path}" over the database error.
sqlite::Database open_local_index(const fs::path& db_path);

// Opens the index of the project `root` and brings its schema up to date. An index of the old
// layout (a `path` column in `memory_units`) loses its file, symbol and commit rows and its
// full-text index, which are rebuilt empty; other tables keep their rows.
// Throws the error of open_local_index, or "Failed to apply local schema" over the database error.
sqlite::Database bootstrap_local_index(const fs::path& root);

// Replaces the rows of one file with a "file" row and one row per symbol, all stamped with one
// time, then rebuilds the full-text index. The content is the file's first kMaxContentChars
// characters, redacted; a file that cannot be read as UTF-8 is stored with empty content.
// The rows are replaced in one transaction: on failure the first failing statement's database
// error is thrown as it is, and the file's previous rows stay.
void upsert_file(sqlite::Database& db, const fs::path& path, std::string_view file_hash,
                 const std::vector<parser::ParsedSymbol>& symbols);

struct FileUpsert {
  fs::path path;
  std::string file_hash;
  std::vector<parser::ParsedSymbol> symbols;
  // The file's bytes when the caller has already read them; when absent the file is read.
  std::optional<std::string> content_bytes;
};

// Number of files written per transaction by upsert_files.
inline constexpr std::size_t kUpsertChunkFiles = 256;

// The rows upsert_file would write for each file, in order, in one transaction per
// kUpsertChunkFiles files, with a single full-text rebuild at the end. On failure the chunk
// being written is rolled back (earlier chunks stay) and the database error is thrown as it is.
void upsert_files(sqlite::Database& db, const std::vector<FileUpsert>& files);

// One full-text hit, by column position of the query.
struct SearchHit {
  std::string unit_type;
  std::optional<std::string> file_path;
  std::optional<std::string> symbol_name;
  std::optional<std::string> semantic_intent;  // filled only by QueryForm::Interactive
  std::optional<std::string> snippet;

  friend bool operator==(const SearchHit&, const SearchHit&) = default;
};

// The callers' variants of the one query: the one-shot search command (limit given, 10 snippet
// tokens), the interactive shell (semantic intent too, 12 tokens, 15 hits) and the MCP
// `search_symbols` tool (10 tokens, 20 hits).
enum class QueryForm { OneShot, Interactive, Mcp };

// The SQL text of a query form.
std::string_view query_sql(QueryForm form);

// Hits for `query`, best rank first. The query is FTS5 syntax, passed to SQLite unchanged;
// malformed syntax throws ContextError with SQLite's message. `limit` applies to OneShot only.
std::vector<SearchHit> full_text_search(sqlite::Database& db, std::string_view query,
                                        QueryForm form, std::int64_t limit = 20);

}  // namespace korvel::search
