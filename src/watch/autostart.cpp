#include "core/paths/paths.hpp"
#include "watch/autostart.hpp"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "platform/home.hpp"
#include "platform/process.hpp"

namespace korvel::autostart {

namespace {

constexpr std::string_view kMainGroup = "[Desktop Entry]";
// A desktop entry is a few lines; anything larger is not one of ours.
constexpr std::size_t kMaxEntryBytes = 64 * 1024;

bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == '\x7f'; }

// One argument of an Exec line: inside double quotes, `"`, `` ` ``, `$` and `\` take a backslash.
std::string quote_exec_argument(std::string_view argument) {
  std::string out = "\"";
  for (const char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

bool needs_quoting(std::string_view argument) {
  return argument.empty() ||
         argument.find_first_of(" \t\n\r\"'\\><~|&;$*?#()`") != std::string_view::npos;
}

// The value-level escapes of a desktop entry, applied over the Exec quoting: a backslash is
// doubled, tab and line breaks are written as escapes, and `%` (a field code) is doubled.
std::string escape_exec_value(std::string_view value) {
  std::string out;
  for (const char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '%':
        out += "%%";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool is_true(std::string_view value) { return value == "true" || value == "1"; }
bool is_false(std::string_view value) { return value == "false" || value == "0"; }

// Reads the keys of the [Desktop Entry] group that decide whether the entry starts; a key given
// twice counts with its last value, as the desktop's own reader does.
bool entry_text_enabled(std::string_view text_bytes) {
  bool in_main = false;
  bool has_exec = false;
  std::optional<std::string> hidden;
  std::optional<std::string> gnome_enabled;
  for (const std::string_view raw : text::lines(text_bytes)) {
    const std::string_view line = text::trim(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_main = line == kMainGroup;
      continue;
    }
    if (!in_main) continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = text::trim(line.substr(0, equals));
    const std::string value(text::trim(line.substr(equals + 1)));
    if (key == "Exec") has_exec = true;
    if (key == "Hidden") hidden = value;
    if (key == "X-GNOME-Autostart-enabled") gnome_enabled = value;
  }
  if (!has_exec) return false;
  if (hidden && is_true(*hidden)) return false;
  if (gnome_enabled && is_false(*gnome_enabled)) return false;
  return true;
}

}  // namespace

std::string current_exe_path() {
  const auto exe = platform::current_exe();
  if (!exe) throw ContextError("Cannot determine binary path: /proc/self/exe cannot be read");
  return text::path_text(*exe);
}

AutostartEntry build_entry(std::string exe_path) {
  AutostartEntry entry;
  entry.app_path = std::move(exe_path);
  return entry;
}

fs::path entry_file(const AutostartEntry& entry, const platform::UserFolders& folders) {
  return folders.require_config() / "autostart" / (entry.app_name + ".desktop");
}

std::string desktop_entry_text(const AutostartEntry& entry) {
  for (const char c : entry.app_path) {
    if (is_control(c) && c != '\t' && c != '\n' && c != '\r') {
      throw ContextError("Cannot register a binary path with control characters: " +
                         text::lossy(entry.app_path));
    }
  }
  std::string command = quote_exec_argument(entry.app_path);
  for (const std::string& argument : entry.args) {
    command += ' ';
    command += needs_quoting(argument) ? quote_exec_argument(argument) : argument;
  }
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" +
         entry.app_name +
         "\n"
         "Exec=" +
         escape_exec_value(command) +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool is_enabled(const AutostartEntry& entry, const platform::UserFolders& folders) {
  const fs::path file = entry_file(entry, folders);
  std::error_code error;
  const fs::file_status status = fs::status(file, error);
  if (status.type() == fs::file_type::not_found) return false;
  if (error) throw ContextError::from_error_code(error);
  // Read as the system's own files are: a FIFO or a device in its place is refused at once
  // instead of being waited on or read without end. A link (a dotfiles setup) is followed.
  std::string text;
  try {
    text = files::read_regular(file, kMaxEntryBytes);
  } catch (ContextError& failure) {
    throw std::move(failure).context("Cannot read the start-at-log-on entry " +
                                     text::printable_path(file));
  }
  return entry_text_enabled(text);
}

bool enable(const platform::UserFolders& folders) {
  const AutostartEntry entry = build_entry(current_exe_path());
  if (is_enabled(entry, folders)) return false;
  const fs::path file = entry_file(entry, folders);
  const std::string text = desktop_entry_text(entry);
  paths::ensure_dir(file.parent_path());
  files::write_atomic(file, text, 0644);
  return true;
}

void disable(const platform::UserFolders& folders) {
  const fs::path file = entry_file(AutostartEntry{}, folders);
  if (::unlink(file.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
    throw ContextError::from_errno(errno);
  }
}

}  // namespace korvel::autostart
