#include "core/project/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <limits>

#include "base/files.hpp"
#include "support/scratch.hpp"

namespace korvel {
namespace config {
// Found by GoogleTest through argument lookup, so failures show the record.
static void PrintTo(const ContextConfig& c, std::ostream* os) {
  *os << "{\"" << c.profile << "\", " << c.token_cap << ", " << c.max_granularity << ", "
      << c.include_evolution_ledger << "}";
}
}  // namespace config

namespace {

using config::ContextConfig;
using testing::ScratchDir;
namespace fs = std::filesystem;

TEST(ConfigParse, SettingsLines) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const struct {
    const char* text;
    ContextConfig expected;
  } cases[] = {
      {"", {"antigravity", 150000, true, true}},
      {"profile = \"claude\"", {"claude", 100000, true, false}},
      {"profile = \"antigravity\"", {"antigravity", 250000, true, true}},
      {"profile = openai", {"openai", 30000, false, false}},
      {"profile = custom", {"custom", 150000, true, true}},
      {"profile =", {"", 150000, true, true}},
      // Order matters: a profile line resets the other three fields to its preset.
      {"token_cap = 5000\nprofile = \"openai\"", {"openai", 30000, false, false}},
      {"profile = \"openai\"\ntoken_cap = 5000", {"openai", 5000, false, false}},
      {"max_granularity = false\nprofile = claude", {"claude", 100000, true, false}},
      {"token_cap = \"8000\"", {"antigravity", 8000, true, true}},
      {"token_cap = +42", {"antigravity", 42, true, true}},
      {"token_cap = 18446744073709551615", {"antigravity", kMax, true, true}},
      {"token_cap = 8k", {"antigravity", 150000, true, true}},
      {"token_cap = -1", {"antigravity", 150000, true, true}},
      {"token_cap = +", {"antigravity", 150000, true, true}},
      {"token_cap = ++1", {"antigravity", 150000, true, true}},
      {"token_cap = 18446744073709551616", {"antigravity", 150000, true, true}},
      {"token_cap = 1 000", {"antigravity", 150000, true, true}},
      {"max_granularity = false", {"antigravity", 150000, false, true}},
      {"include_evolution_ledger = false", {"antigravity", 150000, true, false}},
      {"profile = openai\nmax_granularity = True", {"openai", 30000, false, false}},
      {"profile = openai\ninclude_evolution_ledger = \"true\"", {"openai", 30000, false, true}},
      {"profile = 'claude'", {"claude", 100000, true, false}},
      {"profile = \"'claude'\"", {"claude", 100000, true, false}},
      // Double quotes are stripped before single ones, so these stay.
      {"profile = '\"claude\"'", {"\"claude\"", 150000, true, true}},
      {"profile = \" claude \"", {"claude", 100000, true, false}},
      {"profile = \"\"claude\"\"", {"claude", 100000, true, false}},
      {"# profile = openai", {"antigravity", 150000, true, true}},
      {"   # token_cap = 1", {"antigravity", 150000, true, true}},
      {"profile openai", {"antigravity", 150000, true, true}},
      {"[context]\nprofile = claude\n[other]", {"claude", 100000, true, false}},
      {"profile = a=b", {"a=b", 150000, true, true}},
      {"  token_cap=9  ", {"antigravity", 9, true, true}},
      {"Profile = claude\ntokens = 1", {"antigravity", 150000, true, true}},
      {"profile = claude\r\ntoken_cap = 7\r\n", {"claude", 7, true, false}},
      {"\u00A0profile\u3000= claude\u2003", {"claude", 100000, true, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(config::parse(c.text), c.expected) << c.text;
  }
}

TEST(ConfigLoad, ReadsFileOrFallsBackToDefaults) {
  ScratchDir scratch;
  const ContextConfig defaults = config::default_config();
  EXPECT_EQ(config::load(scratch.path()), defaults);
  EXPECT_EQ(config::load(scratch / "missing-root"), defaults);

  testing::write_file(scratch / "Korvel.toml", "profile = \"claude\"\ntoken_cap = 1234\n");
  EXPECT_EQ(config::load(scratch.path()), (ContextConfig{"claude", 1234, true, false}));

  testing::write_file(scratch / "Korvel.toml", "profile = claude\ntoken_cap = 1\xff\n");
  EXPECT_EQ(config::load(scratch.path()), defaults);

  fs::create_directories(scratch / "dir/Korvel.toml");
  EXPECT_EQ(config::load(scratch / "dir"), defaults);
}

// Only a regular file within the settings bound is read; a FIFO or device never blocks the load.
TEST(ConfigLoad, WhatIsNotABoundedRegularFileGivesTheDefaults) {
  ScratchDir scratch;
  const fs::path file = scratch / "Korvel.toml";
  const std::function<void()> makes[] = {
      [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
      [&] { fs::create_symlink("/dev/zero", file); },
      [&] {
        testing::write_file(file, "profile = claude\n");
        fs::resize_file(file, files::kMaxSettingsBytes + 1);
      },
  };
  for (const auto& make : makes) {
    fs::remove(file);
    make();
    EXPECT_EQ(config::load(scratch.path()), config::default_config());
  }
  fs::remove(file);
  testing::write_file(scratch / "real.toml", "profile = claude\n");
  fs::create_symlink("real.toml", file);  // a link to a regular file is read
  EXPECT_EQ(config::load(scratch.path()).profile, "claude");
}

}  // namespace
}  // namespace korvel
