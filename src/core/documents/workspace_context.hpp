#pragma once
// The workspace context document that agents read before they work.

#include <filesystem>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "platform/home.hpp"

namespace korvel::workspace_context {

namespace fs = std::filesystem;

// The Markdown context of the project at `root`: name, branch, memory unit count, intent, recent
// tweaks and the recently indexed modules with their symbols, within the limits of the profile
// of `Korvel.toml`; then one section per alias of `include_aliases`, in order, until their text
// passes a quarter of `token_cap` in bytes; then the interface changes of the project's parent
// workspaces within 48 hours of `clock`. Writes no file and no row; loading a manifest still
// records its access time, the registry's alias lookup (include aliases only) creates a missing
// registry as it always does, and the parent lookup of an existing registry may add the
// dependency tables to it. No local index is created. The whole document comes redacted
// (sanitize::redact), the project's own ledger, intent and branch included.
// Throws the manifest load error of `root`, or "Cannot open local DB: {}" for an existing index
// of the root or of an included workspace that cannot be opened. Everything else degrades the
// document: an unknown branch, a missing index or alias, failing statements.
// The registry is the one of `folders`.
std::string compile(const fs::path& root, const platform::UserFolders& folders,
                    const std::vector<std::string>& include_aliases,
                    const Clock& clock = system_clock());

}  // namespace korvel::workspace_context
