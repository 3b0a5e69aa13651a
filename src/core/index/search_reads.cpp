// The long-lived reader of the MCP project tools: one handle kept open by the server, its
// statements prepared once, and the file rows' paths held in memory so that a partial-path
// look-up reads one content row instead of a page of every file row.


#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "core/index/fts_query.hpp"
#include "core/index/search.hpp"

namespace korvel::search {

namespace {

// ---- SQLite's LIKE ----------------------------------------------------------------------------
// A port of the built-in LIKE (no ESCAPE, case-insensitive for ASCII): the same character
// decoding, the same search after `%`, the same early stop when a `%` cannot match anywhere.

enum class Like { Match, NoMatch, NoWildcardMatch };

constexpr unsigned char kUtf8Trans1[] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x00, 0x01, 0x02, 0x03, 0x00, 0x01, 0x00, 0x00,
};

// A text as SQLite reads it: bytes up to the first NUL. Reading past the end gives 0.
struct Cursor {
  const unsigned char* p;
  const unsigned char* end;

  unsigned char peek() const { return p < end ? *p : 0; }

  // One character: ASCII as is, a lead byte with the continuation bytes after it, a stray
  // continuation byte as its own value; overlong forms, surrogates and U+FFFE/U+FFFF as U+FFFD.
  std::uint32_t read() {
    if (p >= end) return 0;
    std::uint32_t c = *p++;
    if (c >= 0xc0) {
      c = kUtf8Trans1[c - 0xc0];
      while (p < end && (*p & 0xc0) == 0x80) c = (c << 6) + (0x3f & *p++);
      if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE) c = 0xFFFD;
    }
    return c;
  }
};

Cursor cursor_of(std::string_view text) {
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const void* nul = std::memchr(begin, 0, text.size());
  const auto* end = nul ? static_cast<const unsigned char*>(nul) : begin + text.size();
  return {begin, end};
}

constexpr std::uint32_t fold(std::uint32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

Like like_compare(Cursor pattern, Cursor text) {
  std::uint32_t c;
  while ((c = pattern.read()) != 0) {
    if (c == '%') {
      // Runs of `%` and `_` after it: each `_` takes one character of the text.
      while ((c = pattern.read()) == '%' || c == '_') {
        if (c == '_' && text.read() == 0) return Like::NoWildcardMatch;
      }
      if (c == 0) return Like::Match;
      if (c < 0x80) {
        const unsigned char lower = static_cast<unsigned char>(fold(c));
        const unsigned char upper = lower >= 'a' && lower <= 'z' ? lower - 32 : lower;
        while (true) {
          while (text.p < text.end && *text.p != lower && *text.p != upper) ++text.p;
          if (text.p >= text.end) break;
          ++text.p;
          const Like result = like_compare(pattern, text);
          if (result != Like::NoMatch) return result;
        }
      } else {
        std::uint32_t c2;
        while ((c2 = text.read()) != 0) {
          if (c2 != c) continue;
          const Like result = like_compare(pattern, text);
          if (result != Like::NoMatch) return result;
        }
      }
      return Like::NoWildcardMatch;
    }
    const std::uint32_t c2 = text.read();
    if (c == c2) continue;
    if (c < 0x80 && c2 < 0x80 && fold(c) == fold(c2)) continue;
    if (c == '_' && c2 != 0) continue;
    return Like::NoMatch;
  }
  return text.peek() == 0 ? Like::Match : Like::NoMatch;
}

// ---- statements -------------------------------------------------------------------------------

// The look-up of find_file_by_partial_path, whose plan decides which of several equally new
// rows it gives.
constexpr std::string_view kFileByPartialPath =
    "SELECT file_path, content, language FROM memory_units "
    "WHERE unit_type = 'file' AND file_path LIKE ?1 ORDER BY updated_at DESC LIMIT 1";
constexpr std::string_view kFileRows =
    "SELECT rowid, file_path, updated_at, typeof(file_path) = 'text', typeof(updated_at) = 'text' "
    "FROM memory_units WHERE unit_type = 'file'";
constexpr std::string_view kFileByRowid =
    "SELECT file_path, content, language FROM memory_units WHERE rowid = ?1";

// The two plans SQLite 3 makes of the look-up. By the type index, rows come in rowid order and
// the ORDER BY b-tree keeps the first of equally new ones; by the update-time index, read
// backwards, the last rowid comes first.
enum class TieOrder { Unknown, FirstRowid, LastRowid };

TieOrder tie_order_of_plan(sqlite::Database& db) {
  sqlite::Statement plan = db.prepare("EXPLAIN QUERY PLAN " + std::string(kFileByPartialPath));
  std::vector<std::string> steps;
  while (plan.step()) steps.push_back(plan.column_text(3));
  if (steps == std::vector<std::string>{
                   "SEARCH memory_units USING INDEX idx_memory_type (unit_type=?)",
                   "USE TEMP B-TREE FOR ORDER BY"}) {
    return TieOrder::FirstRowid;
  }
  if (steps == std::vector<std::string>{"SCAN memory_units USING INDEX idx_memory_updated"}) {
    return TieOrder::LastRowid;
  }
  return TieOrder::Unknown;
}

constexpr std::uint32_t trigram(unsigned char a, unsigned char b, unsigned char c) {
  return (std::uint32_t{a} << 16) | (std::uint32_t{b} << 8) | c;
}

bool ascii_byte(unsigned char c) { return c != 0 && c < 0x80; }

// The file rows of one data version, in the order the look-up prefers them, with the ASCII
// trigrams (case-folded) of their paths. A text that matches a pattern holds every run of
// ASCII characters between the pattern's wildcards, case aside, so the trigrams of those runs
// pick the candidates.
struct PathList {
  bool exact = false;  // false: rows this list cannot order as SQLite would; ask SQLite
  struct Entry {
    std::string path;  // as LIKE reads it: up to the first NUL
    std::int64_t rowid;
  };
  std::vector<Entry> entries;
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> postings;

  static PathList build(sqlite::Database& db) {
    PathList list;
    const TieOrder ties = tie_order_of_plan(db);
    if (ties == TieOrder::Unknown) return list;
    {
      sqlite::Statement encoding = db.prepare("PRAGMA encoding");
      if (!encoding.step() || encoding.column_text(0) != "UTF-8") return list;
    }
    struct Row {
      std::string updated_at;
      std::int64_t rowid;
      std::optional<std::string> path;
    };
    std::vector<Row> rows;
    sqlite::Statement statement = db.prepare(kFileRows);
    while (statement.step()) {
      const bool null_path = statement.is_null(1);
      if ((!null_path && statement.column_int64(3) == 0) || statement.column_int64(4) == 0) {
        return list;  // a blob or number where texts are expected: SQLite's ordering rules
      }
      rows.push_back({statement.column_text(2), statement.column_int64(0),
                      null_path ? std::nullopt : statement.column_optional_text(1)});
    }
    std::sort(rows.begin(), rows.end(), [ties](const Row& a, const Row& b) {
      if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
      return ties == TieOrder::FirstRowid ? a.rowid < b.rowid : a.rowid > b.rowid;
    });
    for (Row& row : rows) {
      if (!row.path) continue;  // NULL LIKE anything is not true
      const std::size_t nul = row.path->find('\0');
      if (nul != std::string::npos) row.path->resize(nul);
      const auto index = static_cast<std::uint32_t>(list.entries.size());
      const std::string folded = [&] {
        std::string text = *row.path;
        for (char& c : text) c = static_cast<char>(fold(static_cast<unsigned char>(c)));
        return text;
      }();
      for (std::size_t i = 0; i + 3 <= folded.size(); ++i) {
        const auto a = static_cast<unsigned char>(folded[i]);
        const auto b = static_cast<unsigned char>(folded[i + 1]);
        const auto c = static_cast<unsigned char>(folded[i + 2]);
        if (!ascii_byte(a) || !ascii_byte(b) || !ascii_byte(c)) continue;
        std::vector<std::uint32_t>& posting = list.postings[trigram(a, b, c)];
        if (posting.empty() || posting.back() != index) posting.push_back(index);
      }
      list.entries.push_back({std::move(*row.path), row.rowid});
    }
    list.exact = true;
    return list;
  }

  // The first entry whose path matches `pattern` ("%{partial}%"); none when no path does.
  std::optional<std::int64_t> first_match(std::string_view partial,
                                          const std::string& pattern) const {
    const std::vector<std::uint32_t>* best = nullptr;
    std::size_t run = 0;
    for (std::size_t i = 0; i < partial.size(); ++i) {
      const auto c = static_cast<unsigned char>(partial[i]);
      run = (c == '%' || c == '_' || !ascii_byte(c)) ? 0 : run + 1;
      if (run < 3) continue;
      const auto byte = [&](std::size_t at) {
        return static_cast<unsigned char>(fold(static_cast<unsigned char>(partial[at])));
      };
      const std::uint32_t key = trigram(byte(i - 2), byte(i - 1), byte(i));
      const auto found = postings.find(key);
      if (found == postings.end()) return std::nullopt;
      if (best == nullptr || found->second.size() < best->size()) best = &found->second;
    }
    if (best != nullptr) {
      for (const std::uint32_t index : *best) {
        if (like_matches(pattern, entries[index].path)) return entries[index].rowid;
      }
      return std::nullopt;
    }
    for (const Entry& entry : entries) {
      if (like_matches(pattern, entry.path)) return entry.rowid;
    }
    return std::nullopt;
  }
};

constexpr std::string_view kSymbolDefinitions =
    "SELECT unit_type, file_path, content, semantic_intent, language FROM memory_units "
    "WHERE symbol_name = ?1 LIMIT 5";
constexpr std::string_view kSymbolRows =
    "SELECT rowid, symbol_name FROM memory_units WHERE typeof(symbol_name) = 'text' ORDER BY rowid";
constexpr std::string_view kDefinitionByRowid =
    "SELECT unit_type, file_path, content, semantic_intent, language FROM memory_units "
    "WHERE rowid = ?1";
constexpr std::size_t kMaxDefinitions = 5;

// The first rows of every symbol name, in rowid order: the order in which the definitions
// query, a scan of the table (no index holds the name), meets them. A name equals a bound text
// only when it is a text of the same bytes.
struct SymbolRows {
  bool exact = false;  // false: another plan; ask SQLite
  std::unordered_map<std::string, std::vector<std::int64_t>> rows;

  static SymbolRows build(sqlite::Database& db) {
    SymbolRows map;
    {
      sqlite::Statement plan = db.prepare("EXPLAIN QUERY PLAN " + std::string(kSymbolDefinitions));
      std::vector<std::string> steps;
      while (plan.step()) steps.push_back(plan.column_text(3));
      if (steps != std::vector<std::string>{"SCAN memory_units"}) return map;
    }
    sqlite::Statement statement = db.prepare(kSymbolRows);
    while (statement.step()) {
      std::vector<std::int64_t>& first = map.rows[statement.column_text(1)];
      if (first.size() < kMaxDefinitions) first.push_back(statement.column_int64(0));
    }
    map.exact = true;
    return map;
  }
};

}  // namespace

bool like_matches(std::string_view pattern, std::string_view text) {
  return like_compare(cursor_of(pattern), cursor_of(text)) == Like::Match;
}

struct IndexReader::Impl {
  sqlite::Database db;
  sqlite::Statement data_version;
  std::optional<std::int64_t> seen_version;
  bool in_read = false;
  bool broken = false;
  std::optional<sqlite::Statement> search;
  std::optional<sqlite::Statement> definitions;
  std::optional<sqlite::Statement> file_by_rowid;
  std::optional<sqlite::Statement> definition_by_rowid;
  std::optional<PathList> paths;       // for seen_version
  std::optional<SymbolRows> symbols;   // for seen_version

  explicit Impl(sqlite::Database handle)
      : db(std::move(handle)), data_version(db.prepare("PRAGMA data_version")) {}

  sqlite::Statement& cached(std::optional<sqlite::Statement>& slot, std::string_view sql) {
    if (!slot) slot.emplace(db.prepare(sql));
    slot->reset();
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
    impl.symbols.reset();
  }
  impl.seen_version = version;
  return changed;
}

void IndexReader::end_read() noexcept {
  Impl& impl = *impl_;
  if (!impl.in_read) return;
  impl.in_read = false;
  for (std::optional<sqlite::Statement>* slot :
       {&impl.search, &impl.definitions, &impl.file_by_rowid, &impl.definition_by_rowid}) {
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
    statement.bind(1, text);
    std::vector<SearchHit> hits;
    while (statement.step()) {
      SearchHit hit;
      hit.unit_type = statement.column_text(0);
      hit.file_path = statement.column_optional_text(1);
      hit.symbol_name = statement.column_optional_text(2);
      hit.snippet = statement.column_optional_text(3);
      hits.push_back(std::move(hit));
    }
    statement.reset();
    return hits;
  });
}

std::vector<SymbolDefinition> IndexReader::find_symbol_definitions(const std::string& name) {
  Impl& impl = *impl_;
  if (!impl.symbols) impl.symbols = SymbolRows::build(impl.db);
  const bool exact = impl.symbols->exact;
  std::vector<SymbolDefinition> definitions;
  auto read_rows = [&](sqlite::Statement& statement) {
    while (statement.step()) {
      definitions.push_back({statement.column_text_lossy(0), statement.column_text_lossy(1),
                             statement.column_text_lossy(2),
                             statement.column_optional_text_lossy(3),
                             statement.column_optional_text_lossy(4)});
    }
    statement.reset();
  };
  if (!exact) {
    sqlite::Statement& statement = impl.cached(impl.definitions, kSymbolDefinitions);
    statement.bind(1, name);
    read_rows(statement);
    return definitions;
  }
  const auto found = impl.symbols->rows.find(name);
  if (found == impl.symbols->rows.end()) return definitions;
  for (const std::int64_t rowid : found->second) {
    sqlite::Statement& statement = impl.cached(impl.definition_by_rowid, kDefinitionByRowid);
    statement.bind(1, rowid);
    read_rows(statement);
  }
  return definitions;
}

std::optional<IndexedFile> IndexReader::find_file_by_partial_path(
    const std::string& partial_path) {
  Impl& impl = *impl_;
  const std::string pattern = "%" + partial_path + "%";
  // Patterns SQLite refuses, and NUL bytes, which end its reading of the pattern early, are
  // left to SQLite itself.
  const int limit = impl.db.like_pattern_limit();
  const bool plain = partial_path.find('\0') == std::string::npos &&
                     pattern.size() <= static_cast<std::size_t>(limit);
  if (plain && !impl.paths) impl.paths = PathList::build(impl.db);
  if (!plain || !impl.paths->exact) return search::find_file_by_partial_path(impl.db, partial_path);
  const std::optional<std::int64_t> rowid = impl.paths->first_match(partial_path, pattern);
  if (!rowid) return std::nullopt;
  sqlite::Statement& statement = impl.cached(impl.file_by_rowid, kFileByRowid);
  statement.bind(1, *rowid);
  if (!statement.step()) {
    statement.reset();
    return search::find_file_by_partial_path(impl.db, partial_path);
  }
  IndexedFile file{statement.column_text_lossy(0), statement.column_text_lossy(1),
                   statement.column_optional_text_lossy(2)};
  statement.reset();
  return file;
}

void IndexReader::skip_checkpoint_on_close() noexcept {
  impl_->db.skip_checkpoint_on_close();
}

}  // namespace korvel::search
