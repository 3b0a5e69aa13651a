#pragma once
// Test support: the rows of source files written the way the indexers write them, prepared
// (redacted, cut) and committed as one chunk (local_index::ChunkWrite).

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/sqlite.hpp"
#include "core/index/local_index.hpp"
#include "core/index/parser.hpp"

namespace korvel::testing {

// Replaces the rows of the file at `path` with its file row and one row per symbol. The
// content is read from the file as the indexers read it; a file that cannot be read is stored
// with empty content.
inline void index_rows(sqlite::Database& db, const std::filesystem::path& path,
                       std::string_view hash, std::vector<parser::ParsedSymbol> symbols = {}) {
  std::string bytes;
  try {
    bytes = files::read_regular(path, local_index::kMaxSourceBytes, files::Links::refuse);
  } catch (const ContextError&) {
  }
  local_index::ChunkWrite write(db);
  write.commit({local_index::prepare_file(path, hash, std::move(symbols), bytes)}, {});
}

}  // namespace korvel::testing
