/*
 * Builds the Markdown context an agent reads for one workspace. compile loads the manifest, branch
 * and config, picks the profile's limits from kProfiles, then asks each helper for its section and
 * joins them in a fixed order before redacting the whole text. Helpers that read the local index
 * open their own database, so the index is opened several times per call. A ContextError inside a
 * section is logged through skipped and turns into a default or an empty section, but opening an
 * existing index is left outside those catches, so its error leaves compile.
 */
#include "core/documents/workspace_context.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/sqlite.hpp"
#include "base/style.hpp"
#include "base/text.hpp"
#include "core/documents/session_context.hpp"
#include "core/index/local_index.hpp"
#include "core/index/sanitize.hpp"
#include "core/paths/paths.hpp"
#include "core/project/config.hpp"
#include "core/project/git.hpp"
#include "core/project/manifest.hpp"
#include "core/registry/dependency.hpp"
#include "core/registry/project_manager.hpp"
#include "core/registry/registry.hpp"

namespace korvel::workspace_context {

namespace {

// How much of the root project one profile shows: modules listed, symbols per module, and ledger
// entries in the tweaks section (0 shows kNoTweaksLine instead).
struct ProfileLimits {
  std::string_view profile;
  int modules;
  int symbols_per_module;
  bool structural_kinds_only;  // class, struct, module and enum
  std::size_t tweaks;
};

// Looked up by exact profile name; for example "claude" lists 5 modules with 3 symbols each and
// the 5 newest tweaks, while "openai" shows no tweaks and only structural kinds.
constexpr ProfileLimits kProfiles[] = {
    {"antigravity", 8, 6, false, 50},
    {"claude", 5, 3, false, 5},
    {"openai", 3, 2, true, 0},
};
// Any other name, the empty one included, gets 3 modules, 2 symbols each and no tweaks.
constexpr ProfileLimits kOtherProfile{"", 3, 2, false, 0};

// Ledger entries shown per included workspace, newest first.
constexpr std::size_t kIncludedTweaks = 2;
// The mutation heading spells out "48 hours" as literal text, so a change here must be matched
// there.
constexpr std::int64_t kMutationWindowHours = 48;
// The timestamp of a mutation is cut to its first 19 characters before it is shown.
constexpr std::size_t kChangedAtChars = 19;

constexpr std::string_view kNoTweaksLine =
    "*   No tweaks recorded yet — start `korvel watch` to begin tracking.";
constexpr std::string_view kNoSymbolsText =
    "*(No symbols indexed yet — run `korvel watch` to index your codebase)*";
constexpr std::string_view kMissingIntent = "—";
constexpr std::string_view kCapMarker = "\n> *[Cross-project output truncated at token cap]*\n";

// Modules and symbols of an included workspace.
constexpr int kIncludedModules = 3;
constexpr int kIncludedSymbolsPerModule = 3;

// Linear scan; the first entry with an equal name wins.
const ProfileLimits& limits_of(std::string_view profile) {
  for (const auto& limits : kProfiles) {
    if (limits.profile == profile) return limits;
  }
  return kOtherProfile;
}

// A section that cannot be had is left out of the document; why is logged for `-v`.
void skipped(std::string_view what, const ContextError& error) {
  log::debug("workspace_context", std::string(what) + ": " + error.one_line());
}

// An index that cannot even be inspected counts as present, so that its open error is reported.
bool index_present(const fs::path& root) {
  // Anything but Missing counts, so a later open_local_index call can throw for an index that
  // exists but cannot be opened.
  return local_index::index_state(root) != local_index::IndexState::Missing;
}

// The lists come from search as lossy text, so a stray invalid byte cannot spoil the document.
std::vector<std::string> list_modules(sqlite::Database& db, int limit) {
  // A failing query gives an empty list, which modules_text then shows as kNoSymbolsText.
  try {
    return local_index::recent_symbol_files(db, limit);
  } catch (const ContextError& error) {
    skipped("Modules not listed", error);
    return {};
  }
}

std::vector<local_index::FileSymbol> list_symbols(sqlite::Database& db,
                                                  const std::string& file_path, int limit,
                                                  bool structural_only) {
  try {
    return local_index::file_symbols(db, file_path, limit, structural_only);
  } catch (const ContextError& error) {
    skipped("Symbols of " + file_path + " not listed", error);
    return {};
  }
}

std::string module_header(std::string_view file_path) {
  return "\n### Module: `" + std::string(file_path) + "`\n";
}

// An empty or absent intent is shown as kMissingIntent.
std::string symbol_line(std::string_view name, std::string_view kind, std::string_view intent) {
  return "*   `" + std::string(name) + "` (" + std::string(kind) + ") - *Intent:* " +
         std::string(intent.empty() ? kMissingIntent : intent) + "\n";
}

// The document's "Memory Units" are the symbol and commit rows.
std::int64_t memory_unit_count(const fs::path& root) {
  // The open sits outside the try so its error reaches the caller; only a failing count gives 0.
  if (!index_present(root)) return 0;
  sqlite::Database db = local_index::open_local_index(paths::local_index_path(root));
  try {
    return local_index::count_non_file_units(db);
  } catch (const ContextError& error) {
    skipped("Memory units not counted", error);
  }
  return 0;
}

std::string modules_text(const fs::path& root, const ProfileLimits& limits) {
  // A module that yields no symbols still adds its header, so kNoSymbolsText appears only when no
  // module is listed at all.
  if (!index_present(root)) return std::string(kNoSymbolsText);
  sqlite::Database db = local_index::open_local_index(paths::local_index_path(root));
  std::string out;
  for (const std::string& module : list_modules(db, limits.modules)) {
    out += module_header(module);
    for (const local_index::FileSymbol& row :
         list_symbols(db, module, limits.symbols_per_module, limits.structural_kinds_only)) {
      out += symbol_line(row.name, row.kind, row.intent.value_or(""));
    }
  }
  return out.empty() ? std::string(kNoSymbolsText) : out;
}

std::string tweaks_text(const std::vector<manifest::EvolutionEntry>& ledger,
                        const ProfileLimits& limits) {
  // Walks the ledger from its end, so for seven entries and a cap of 5 it prints entries 7, 6, 5,
  // 4 and 3; lines are joined by "\n" with no trailing one.
  if (limits.tweaks == 0 || ledger.empty()) return std::string(kNoTweaksLine);
  std::string out;
  std::size_t shown = 0;
  for (auto entry = ledger.rbegin(); entry != ledger.rend() && shown < limits.tweaks;
       ++entry, ++shown) {
    if (shown > 0) out += "\n";
    out += "*   **" + entry->timestamp + "** - *Tweak:* " + entry->tweak + " -> *Reason:* " +
           entry->reason;
  }
  return out;
}

// The section of one registered workspace whose index exists, from the workspace header on.
std::string included_workspace_section(const std::string& alias, const fs::path& workspace_root,
                                       sqlite::Database& db, const Clock& clock) {
  // Names and intents of another workspace are redacted here as well as by compile's final pass
  // over the whole text.
  std::string out = "\n---\n## 🔗 Cross-Project: `" + alias + "`\n";
  for (const std::string& module : list_modules(db, kIncludedModules)) {
    out += module_header(module);
    for (const local_index::FileSymbol& row :
         list_symbols(db, module, kIncludedSymbolsPerModule, /*structural_only=*/false)) {
      out += symbol_line(sanitize::redact(row.name), row.kind,
                         row.intent ? sanitize::redact(*row.intent) : std::string());
    }
  }

  // A manifest that fails to load drops only the tweaks block; the module listing above is kept.
  std::optional<manifest::KorvelManifest> workspace_manifest;
  try {
    workspace_manifest = manifest::load(workspace_root, clock);
  } catch (const ContextError& error) {
    skipped("No recent tweaks of `" + alias + "`", error);
  }
  if (workspace_manifest && !workspace_manifest->evolution_ledger.empty()) {
    out += "\n**Recent tweaks:**\n";
    const auto& ledger = workspace_manifest->evolution_ledger;
    std::size_t shown = 0;
    for (auto entry = ledger.rbegin(); entry != ledger.rend() && shown < kIncludedTweaks;
         ++entry, ++shown) {
      out += "*   **" + entry->timestamp + "** - " + sanitize::redact(entry->tweak) + "\n";
    }
  }
  return out;
}

std::string cross_project_text(const platform::UserFolders& folders,
                               const std::vector<std::string>& aliases, std::uint64_t token_cap,
                               const Clock& clock) {
  // Four bytes per token: a token_cap of 8000 allows about 2000 bytes. The check runs after a
  // section is appended, so the section that crosses the bound stays whole, gets the marker, and
  // later aliases are dropped. Warning lines for missing aliases or indexes are not checked
  // against the bound.
  const std::uint64_t byte_bound = token_cap / 4;
  std::string out;
  for (const std::string& alias : aliases) {
    fs::path workspace_root;
    try {
      // An alias that cannot be resolved becomes a visible warning line instead of being skipped
      // silently.
      workspace_root = project_manager::resolve_alias_root_path(folders, alias);
    } catch (const ContextError& error) {
      // A document is plain text whatever the console does.
      out += "\n### ⚠ Alias `" + alias + "` not found: " + style::strip_escapes(error.message()) +
             "\n";
      continue;
    }
    if (!index_present(workspace_root)) {
      out += "\n### `" + alias + "` — no index found (run `korvel power-up` on that workspace)\n";
      continue;
    }
    // Outside any try: an existing index that cannot be opened makes compile throw.
    sqlite::Database db = local_index::open_local_index(paths::local_index_path(workspace_root));
    out += included_workspace_section(alias, workspace_root, db, clock);
    if (out.size() > byte_bound) {
      out += kCapMarker;
      break;
    }
  }
  return out;
}

// The registry name of a parent, or its id when the name cannot be read.
std::string parent_display_name(const platform::UserFolders& folders,
                                const std::string& parent_id) {
  try {
    std::error_code error;
    // Without a registry file the id is returned without opening anything; an unnamed or
    // unreadable row also falls back to the id.
    if (!fs::exists(paths::global_index_path(folders), error)) return parent_id;
    sqlite::Database db = registry::open_read_only(folders);
    if (auto name = registry::find_project_name(db, parent_id)) return text::lossy(*name);
  } catch (const ContextError& error) {
    skipped("Name of parent " + parent_id + " not read", error);
  }
  return parent_id;
}

std::string parent_mutations_text(const platform::UserFolders& folders,
                                  const std::string& project_name, const Clock& clock) {
  // Without a registry the project cannot be registered, so there is nothing to find; checking
  // first keeps the lookup from creating the file.
  try {
    std::error_code error;
    if (!fs::exists(paths::global_index_path(folders), error)) return {};
  } catch (const ContextError& error) {
    skipped("No parent mutations", error);
    return {};
  }

  std::vector<std::string> parent_ids;
  try {
    // The project's own name is resolved to its registry id before its parents are queried; either
    // failure drops the whole section.
    parent_ids = dependency::query_parent_ids(
        folders, dependency::open_and_resolve_alias(folders, project_name));
  } catch (const ContextError& error) {
    skipped("No parent mutations", error);
    return {};
  }

  std::string out;
  // Each parent with at least one recent mutation gets its own heading; parents with none, or
  // whose query fails, add nothing.
  for (const std::string& parent_id : parent_ids) {
    std::vector<dependency::RecentMutation> mutations;
    try {
      mutations =
          dependency::query_recent_mutations(folders, parent_id, kMutationWindowHours, clock);
    } catch (const ContextError& error) {
      skipped("Mutations of parent " + parent_id + " not read", error);
      continue;
    }
    if (mutations.empty()) continue;
    out += "\n---\n## ⚠\uFE0F Parent Interface Mutations: `" +
           parent_display_name(folders, parent_id) +
           "`\n> *Detected within last 48 hours — review before building*\n\n";
    for (const auto& mutation : mutations) {
      out += "* `" + text::lossy(mutation.symbol_name) + "` (" + text::lossy(mutation.symbol_type) +
             ") — signature changed at `" +
             text::lossy(text::cut_chars(mutation.changed_at, kChangedAtChars)) + "`\n";
    }
  }
  return out;
}

}  // namespace

std::string compile(const fs::path& root, const platform::UserFolders& folders,
                    const std::vector<std::string>& include_aliases, const Clock& clock) {
  // No catch: a manifest that cannot be loaded ends compile before any section is built.
  const manifest::KorvelManifest project = manifest::load(root, clock);

  // Stays "unknown" when git reports no branch or fails.
  std::string branch = "unknown";
  try {
    branch = git::current_branch(root);
  } catch (const ContextError& error) {
    skipped("No git branch", error);
  }

  const config::ContextConfig settings = config::load(root);
  // Every section is built before the document is assembled, so an open error from any index
  // leaves compile with no partial text.
  const std::int64_t memory_units = memory_unit_count(root);
  const ProfileLimits& limits = limits_of(settings.profile);
  const std::string modules = modules_text(root, limits);
  const std::string tweaks = tweaks_text(project.evolution_ledger, limits);
  // The byte bound applies to the included workspaces' text only, not to the root project's
  // sections or the parent mutations.
  const std::string cross_project =
      cross_project_text(folders, include_aliases, settings.token_cap, clock);
  const std::string parent_mutations = parent_mutations_text(folders, project.name, clock);

  std::string out = "# KORVEL ACTIVE WORKSPACE CONTEXT\n";
  out += "> **Project:** " + project.name + " | **Branch:** `" + branch + "` | **Memory Units:** " +
         std::to_string(memory_units) + "\n\n";
  out += "## 🎯 TOP-LEVEL INTENT\n" + project.top_level_intent + "\n\n";
  out += "## 🛠\uFE0F RECENT ARCHITECTURAL TWEAKS (Last 3 Sessions)\n" + tweaks + "\n\n";
  out += "## 🧩 CRITICAL MODULES & SYMBOLS IN FOCUS\n";
  out += modules;
  out += cross_project;
  out += parent_mutations;
  // The whole document, not only the other workspaces' texts: the ledger's tweaks, the intent and
  // the branch are the project's own words and may quote a secret too.
  return sanitize::redact(out);
}

}  // namespace korvel::workspace_context
