#include "core/project/config.hpp"

#include <charconv>
#include <exception>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace korvel::config {

namespace {

constexpr std::string_view kFileName = "Korvel.toml";

void apply_preset(ContextConfig& config) {
  struct Preset {
    std::string_view profile;
    std::uint64_t token_cap;
    bool max_granularity;
    bool include_evolution_ledger;
  };
  static constexpr Preset kPresets[] = {
      {"antigravity", 250000, true, true},
      {"claude", 100000, true, false},
      {"openai", 30000, false, false},
  };
  for (const auto& preset : kPresets) {
    if (config.profile == preset.profile) {
      config.token_cap = preset.token_cap;
      config.max_granularity = preset.max_granularity;
      config.include_evolution_ledger = preset.include_evolution_ledger;
      return;
    }
  }
}

std::string_view strip_all(std::string_view text, char quote) {
  while (!text.empty() && text.front() == quote) text.remove_prefix(1);
  while (!text.empty() && text.back() == quote) text.remove_suffix(1);
  return text;
}

// Unsigned decimal digits with an optional leading "+"; nothing else, no overflow.
bool parse_unsigned(std::string_view text, std::uint64_t& out) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return false;
  out = value;
  return true;
}

void set_switch(std::string_view value, bool& target) {
  if (value == "true") target = true;
  if (value == "false") target = false;
}

}  // namespace

ContextConfig default_config() { return {"antigravity", 150000, true, true}; }

ContextConfig parse(std::string_view text) {
  ContextConfig config = default_config();
  for (std::string_view line : text::lines(text)) {
    line = text::trim(line);
    if (line.empty() || line.front() == '#') continue;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = text::trim(line.substr(0, equals));
    std::string_view value = text::trim(line.substr(equals + 1));
    value = text::trim(strip_all(strip_all(value, '"'), '\''));

    if (key == "profile") {
      config.profile = std::string(value);
      apply_preset(config);
    } else if (key == "token_cap") {
      parse_unsigned(value, config.token_cap);
    } else if (key == "max_granularity") {
      set_switch(value, config.max_granularity);
    } else if (key == "include_evolution_ledger") {
      set_switch(value, config.include_evolution_ledger);
    }
  }
  return config;
}

ContextConfig load(const fs::path& root) {
  const fs::path path = root / kFileName;
  std::error_code error;
  if (!fs::exists(path, error)) return default_config();
  try {
    return parse(files::read_regular_utf8(path, files::kMaxSettingsBytes));
  } catch (const std::exception& failure) {
    log::debug("config", "Using default settings; cannot read " + text::path_text(path) + ": " +
                             failure.what());
    return default_config();
  }
}

}  // namespace korvel::config
