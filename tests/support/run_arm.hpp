#pragma once
// Runs a sub-command in-process, the way the binary would: the real grammar parses `args`, the
// row's arm runs with captured output, and the result holds the exit code and both streams
// exactly as the binary prints them (parse errors and help, the banner, the arm's texts, its log
// lines and the "Error: " report).
//
// The run's current folder, user folders, settings and services are the ones given, never the
// process's: the process environment is neither read nor changed. Log lines go to the captured
// standard output (standard error for server modes) while the run lasts; colour follows `color`
// for the run. One run at a time per process (the log sink and the colour decision are global).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/settings.hpp"
#include "base/time.hpp"
#include "cli/command.hpp"
#include "support/scratch.hpp"

namespace korvel::testing {

struct ArmOptions {
  std::filesystem::path cwd{};
  std::filesystem::path home{};
  std::optional<std::filesystem::path> config{};     // XDG_CONFIG_HOME; unset when absent
  std::optional<std::filesystem::path> knowledge{};  // ANTIGRAVITY_KI_DIR; unset when absent
  // Every other setting (its HOME, XDG_CONFIG_HOME and ANTIGRAVITY_KI_DIR are replaced by the
  // three above); all unset unless a test sets them.
  Settings settings{};
  cli::Services services{};
  const Clock* clock = nullptr;  // the system clock when null
  bool color = false;            // the banner, status lines and log lines with escape sequences
};

// `args` as typed after the program name.
RunResult run_arm(const std::vector<std::string>& args, const ArmOptions& options);

}  // namespace korvel::testing
