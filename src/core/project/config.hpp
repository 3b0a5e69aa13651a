#pragma once
// `Korvel.toml` in a project root: the agent profile and token budget of generated context.
//
// The file is read by a small line parser of its own, not a TOML reader: only the keys
// `profile`, `token_cap`, `max_granularity` and `include_evolution_ledger` are understood, one
// `key = value` per line, later lines winning. A `profile` line applies that profile's preset
// at once, so it overrides whatever earlier lines set.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace korvel::config {

namespace fs = std::filesystem;

struct ContextConfig {
  std::string profile;
  std::uint64_t token_cap = 0;
  bool max_granularity = false;
  bool include_evolution_ledger = false;

  friend bool operator==(const ContextConfig&, const ContextConfig&) = default;
};

// The settings used when there is no file: "antigravity", 150000, true, true.
ContextConfig default_config();

// The settings `text` gives on top of the defaults. Never fails: lines it does not understand
// and values that do not parse are ignored.
ContextConfig parse(std::string_view text);

// The settings of `<root>/Korvel.toml`; the defaults when the file is missing, unreadable, not
// a regular file (a FIFO or device is never opened for a blocking read), larger than
// files::kMaxSettingsBytes or not valid UTF-8. Never fails.
ContextConfig load(const fs::path& root);

}  // namespace korvel::config
