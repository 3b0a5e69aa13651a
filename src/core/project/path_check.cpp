#include "core/project/path_check.hpp"

#include <optional>
#include <string>

#include "base/console.hpp"
#include "base/console_ui.hpp"
#include "base/style.hpp"
#include "base/text.hpp"
#include "platform/process.hpp"

namespace korvel::path_check {

namespace {

// Lexical form for comparing PATH entries: "." and ".." resolved, separators collapsed, no
// trailing separator ("/opt/x/.", "/opt//x/" and "/opt/x" are one folder).
fs::path comparable_path(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  if (normal.has_relative_path() && normal.filename().empty()) normal = normal.parent_path();
  return normal;
}

}  // namespace

bool same_path_components(const fs::path& entry, const fs::path& folder) {
  return comparable_path(entry) == comparable_path(folder);
}

std::string binary_on_path_text(const fs::path& folder, std::optional<std::string_view> path_var) {
  const std::string shown = text::printable_path(folder);
  const std::string_view value = path_var.value_or("");
  for (std::string_view piece : text::split(value, ':')) {
    const std::string_view trimmed = text::trim(piece);
    if (same_path_components(fs::path(std::string(trimmed)), folder)) {
      return "  " + style::dimmed(text::pad_right("PATH:", 22)) + " " +
             style::colored("korvel binary found on PATH ✓", style::Color::Green) + "\n";
    }
  }
  using style::Color;
  std::string out = "\n";
  out +=
      style::paint("  ⚠  korvel is NOT on your system PATH.", {.fg = Color::Yellow, .bold = true}) +
      "\n";
  out += style::dimmed("  " + console_ui::rule(49, "─")) + "\n";
  out += "  To fix permanently, run ONE of these:\n\n";
  const auto block = [&](const char* lead, const std::string& title, const std::string& command) {
    out += lead;
    out += "  " + style::colored(title, Color::BrightCyan) + "\n";
    out += "    " + style::colored(command, Color::Yellow) + "\n";
  };
  // Only the recipe of this system's shells: PowerShell and CMD lines would not work here.
  block("", "Bash / Zsh (~/.bashrc or ~/.zshrc):", "export PATH=\"$PATH:" + shown + "\"");
  out += "\n";
  return out;
}

void check_binary_on_path(console::Output& out, const std::optional<std::string>& path_var) {
  const auto exe = platform::current_exe();
  if (!exe || !exe->has_parent_path()) return;
  std::optional<std::string_view> value;
  if (path_var && text::is_valid_utf8(*path_var)) value = *path_var;
  out.out(binary_on_path_text(exe->parent_path(), value));
}

}  // namespace korvel::path_check
