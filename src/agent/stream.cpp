#include "agent/stream.hpp"

#include <limits>
#include <system_error>
#include <utility>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/sqlite.hpp"
#include "base/text.hpp"
#include "core/index/dedup.hpp"
#include "core/index/local_index.hpp"
#include "core/index/sanitize.hpp"
#include "core/paths/paths.hpp"
#include "core/project/config.hpp"
#include "core/project/manifest.hpp"
#include "core/registry/dependency.hpp"

namespace korvel::stream {

namespace {

constexpr std::string_view kFence = "```";
constexpr std::size_t kChangedAtChars = 19;

// The path's elements after those of `prefix` when `prefix` is a leading run of its elements.
std::optional<fs::path> below(const fs::path& path, fs::path prefix) {
  // "a/b/" ends in an empty element that a path under "a/b" does not have.
  if (!prefix.has_filename() && prefix.has_relative_path()) prefix = prefix.parent_path();
  auto element = path.begin();
  for (const fs::path& part : prefix) {
    if (element == path.end() || *element != part) return std::nullopt;
    ++element;
  }
  fs::path rest;
  for (; element != path.end(); ++element) rest /= *element;
  return rest;
}

// A path shown relative to the project root, or whole when it is not under it.
std::string display_path(const fs::path& path, const fs::path& root) {
  const std::optional<fs::path> rest = below(path, root);
  return text::path_text(rest ? *rest : path);
}

// The text of a focal file, when the file it names (every link resolved) is a regular UTF-8
// file inside the root: a focus list is outside input and must not make the stream show files
// the project does not hold.
std::optional<std::string> read_inside_root(const fs::path& on_disk, const fs::path& root) {
  std::error_code error;
  const fs::path real = fs::canonical(on_disk, error);
  if (error) return std::nullopt;
  const fs::path real_root = fs::canonical(root, error);
  if (error) return std::nullopt;
  const std::optional<fs::path> rest = below(real, real_root);
  if (!rest || rest->empty()) return std::nullopt;
  try {
    // The canonical path holds no links; refusing one catches a link swapped in since.
    return files::read_regular_utf8(real, kMaxFocalFileBytes, files::Links::refuse);
  } catch (const ContextError&) {
    return std::nullopt;
  }
}

// The changes of every parent workspace of the project within the window, per parent in the
// registry's order; empty when the project or its parents cannot be found.
std::vector<std::vector<ParentMutation>> parent_changes(const platform::UserFolders& folders,
                                                        const std::string& project_name,
                                                        const Clock& clock) {
  std::vector<std::string> parent_ids;
  try {
    parent_ids = dependency::query_parent_ids(
        folders, dependency::open_and_resolve_alias(folders, project_name));
  } catch (const ContextError&) {
    return {};
  }
  std::vector<std::vector<ParentMutation>> changes;
  for (const std::string& parent_id : parent_ids) {
    try {
      std::vector<ParentMutation> mutations;
      for (dependency::RecentMutation& mutation :
           dependency::query_recent_mutations(folders, parent_id, kMutationWindowHours, clock)) {
        mutations.push_back({std::move(mutation.symbol_name), std::move(mutation.symbol_type),
                             std::move(mutation.changed_at)});
      }
      changes.push_back(std::move(mutations));
    } catch (const ContextError&) {
      // This parent is left out; the others still count.
    }
  }
  return changes;
}

// The neighbours of a focal file that have structures in the index, in listing order, at most
// kMaxAdjacentFiles. `focal` is the path as the focus list gives it (the form the index keys its
// rows by), `folder` the folder it lies in on disk.
std::vector<AdjacentFile> adjacent_files(sqlite::Database* db, const fs::path& focal,
                                         const fs::path& folder, const fs::path& root) {
  std::error_code error;
  fs::directory_iterator entry(folder, error);
  if (error) {
    throw ContextError::from_error_code(error).context("Cannot list folder " +
                                                       text::path_text(folder));
  }
  std::vector<AdjacentFile> adjacent;
  // A failing read of the next entry ends the listing with what it found.
  for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
    std::error_code status_error;
    // Links are not followed: the index never holds a file through a link.
    if (entry->symlink_status(status_error).type() != fs::file_type::regular) continue;
    const fs::path neighbour = focal.parent_path() / entry->path().filename();
    if (neighbour == focal || db == nullptr) continue;
    std::vector<local_index::FileSymbol> rows;
    try {
      rows = local_index::adjacent_structures(*db, text::path_text(neighbour));
    } catch (const ContextError&) {
      continue;
    }
    if (rows.empty()) continue;
    AdjacentFile file{display_path(neighbour, root), {}};
    for (local_index::FileSymbol& row : rows) {
      file.symbols.push_back({std::move(row.name), std::move(row.kind), std::move(row.intent)});
    }
    adjacent.push_back(std::move(file));
    if (adjacent.size() == kMaxAdjacentFiles) break;
  }
  return adjacent;
}

// Per parent, the changes whose symbol name the focal file's rows contain.
std::vector<std::vector<ParentMutation>> at_risk_of(
    sqlite::Database* db, const std::string& focal_text,
    const std::vector<std::vector<ParentMutation>>& parents) {
  std::vector<std::vector<ParentMutation>> at_risk;
  if (db == nullptr) return at_risk;
  for (const std::vector<ParentMutation>& mutations : parents) {
    std::vector<ParentMutation> kept;
    for (const ParentMutation& mutation : mutations) {
      std::int64_t count = 0;
      try {
        count = local_index::count_rows_mentioning(*db, focal_text, mutation.symbol_name);
      } catch (const ContextError&) {
        count = 0;
      }
      if (count > 0) kept.push_back(mutation);
    }
    if (!kept.empty()) at_risk.push_back(std::move(kept));
  }
  return at_risk;
}

void append_fenced(std::string& out, std::string_view body) {
  out += kFence;
  out += '\n';
  out += body;
  out += '\n';
  out += kFence;
  out += "\n\n";
}

void append_focal_file(std::string& out, const FocalFile& file) {
  out += "### 📁 Focal File: `" + file.display_path + "`\n";
  if (file.text) append_fenced(out, sanitize::redact(*file.text));
  if (file.has_parent_folder) {
    out += "#### 🧩 Adjacent Structural Context\n";
    std::size_t shown = 0;
    for (const AdjacentFile& neighbour : file.adjacent) {
      if (neighbour.symbols.empty()) continue;
      if (shown == kMaxAdjacentFiles) break;
      ++shown;
      out += "*   **" + neighbour.display_path + "**:\n";
      for (const AdjacentSymbol& symbol : neighbour.symbols) {
        const bool has_intent = symbol.intent && !symbol.intent->empty();
        out += "      - `" + sanitize::redact(symbol.name) + "` (" + symbol.type +
               ") - *Intent:* " + (has_intent ? sanitize::redact(*symbol.intent) : "—") + "\n";
      }
    }
    if (shown == 0) out += "*(No adjacent structures found)*\n";
    out += "\n";
  }
  for (const std::vector<ParentMutation>& mutations : file.at_risk) {
    if (mutations.empty()) continue;
    out += "#### ⚠️ At-Risk Parent Mutations Used Here\n";
    bool first = true;
    for (const ParentMutation& mutation : mutations) {
      if (!first) out += "\n";
      first = false;
      out += "*   `" + sanitize::redact(mutation.symbol_name) + "` (" + mutation.symbol_type +
             ") — changed at `";
      out += text::cut_chars(mutation.changed_at, kChangedAtChars);
      out += "`";
    }
    out += "\n\n";
  }
}

}  // namespace

std::uint64_t budget_bytes(std::uint64_t token_cap) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return token_cap > kMax / 4 ? kMax : token_cap * 4;
}

std::vector<std::string> focal_paths(const intent::IntentLog& log) {
  std::vector<std::string> paths;
  for (const intent::FocusEntry& entry : log.entries) {
    if (paths.size() == kMaxFocalFiles) break;
    if (entry.score >= kFocalScore) paths.push_back(entry.file_path);
  }
  return paths;
}

bool is_recent_error(const std::string& logged_at, SystemTime now) {
  SystemTime at;
  try {
    at = rfc3339::parse(logged_at);
  } catch (const ContextError&) {
    return false;
  }
  // Compared as instants: `now - at` could overflow for a time centuries away.
  return at >= now - kErrorWindow;
}

std::string cut_to_budget(std::string text, std::uint64_t token_cap) {
  const std::uint64_t budget = budget_bytes(token_cap);
  if (text.size() <= budget) return text;
  const std::string marker = "\n\n... [STREAM CONTEXT TRUNCATED TO FIT " +
                             std::to_string(token_cap) + " TOKEN BUDGET] ...";
  // The text is longer than the budget, so `keep` is below its length.
  const std::uint64_t keep = marker.size() >= budget ? 0 : budget - marker.size();
  std::string result(text::cut_bytes(text, static_cast<std::size_t>(keep)));
  result += marker;
  return result;
}

std::string build_text(const StreamInputs& inputs) {
  std::string out = "# KORVEL LIVE STREAM CONTEXT\n";
  out += "> **Project:** " + inputs.project_name + " | **Mode:** Active Focus Stream\n\n";
  if (inputs.recent_error) {
    out += "## 🔴 Active Execution Failure\n";
    out += "**Command:** `" + sanitize::redact(inputs.recent_error->command) + "`\n";
    out += "**Error stderr:**\n";
    append_fenced(out, sanitize::redact(inputs.recent_error->stderr));
  }
  if (!inputs.focal_files) {
    out +=
        "*(No files under active edit within the last 10 minutes. Edit some files to populate "
        "stream context.)*\n";
    return out;
  }
  for (const FocalFile& file : *inputs.focal_files) append_focal_file(out, file);
  return dedup::deduplicate_symbol_bodies(cut_to_budget(std::move(out), inputs.token_cap));
}

StreamInputs gather(const fs::path& root, const platform::UserFolders& folders,
                    const Clock& clock) {
  StreamInputs inputs;
  inputs.project_name = manifest::load(root, clock).name;
  inputs.token_cap = config::load(root).token_cap;
  const SystemTime now = clock.now();
  if (std::optional<intent::ErrorLog> error = intent::load_error_log(root);
      error && is_recent_error(error->logged_at, now)) {
    inputs.recent_error = std::move(*error);
  }

  std::vector<std::string> paths;
  if (std::optional<intent::IntentLog> log = intent::load_log(root)) paths = focal_paths(*log);
  if (paths.empty()) return inputs;

  // A stream is a read: a project without an index gets none created, and its queries find
  // nothing. An index that exists but cannot be opened is an error.
  std::optional<sqlite::Database> db;
  if (local_index::index_state(root) != local_index::IndexState::Missing) {
    db = local_index::open_local_index(paths::local_index_path(root));
  }
  sqlite::Database* index = db ? &*db : nullptr;

  // The parents' changes are the same for every focal file: looked up once, when first needed.
  std::optional<std::vector<std::vector<ParentMutation>>> parents;

  std::vector<FocalFile> files;
  for (const std::string& path_text : paths) {
    // The system calls would see a path cut at its first NUL: such a path names no file.
    if (path_text.find('\0') != std::string::npos) continue;
    const fs::path focal(path_text);
    const fs::path on_disk = focal.is_absolute() ? focal : root / focal;
    std::error_code error;
    if (!fs::exists(on_disk, error)) continue;

    FocalFile file;
    file.display_path = display_path(focal, root);
    file.text = read_inside_root(on_disk, root);
    file.has_parent_folder = on_disk.has_relative_path();
    if (file.has_parent_folder) {
      file.adjacent = adjacent_files(index, focal, on_disk.parent_path(), root);
    }
    if (index != nullptr) {
      if (!parents) parents = parent_changes(folders, inputs.project_name, clock);
      file.at_risk = at_risk_of(index, path_text, *parents);
    }
    files.push_back(std::move(file));
  }
  inputs.focal_files = std::move(files);
  return inputs;
}

std::string build_stream(const fs::path& root, const platform::UserFolders& folders,
                         const Clock& clock) {
  return build_text(gather(root, folders, clock));
}

}  // namespace korvel::stream
