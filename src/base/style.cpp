#include "base/style.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace korvel::style {

namespace {

// -1: not decided yet; 0 off; 1 on.
std::atomic<int> g_enabled{-1};

const char* color_code(Color color) {
  switch (color) {
    case Color::None:
      return nullptr;
    case Color::Black:
      return "30";
    case Color::Red:
      return "31";
    case Color::Green:
      return "32";
    case Color::Yellow:
      return "33";
    case Color::Blue:
      return "34";
    case Color::Magenta:
      return "35";
    case Color::Cyan:
      return "36";
    case Color::White:
      return "37";
    case Color::BrightBlack:
      return "90";
    case Color::BrightRed:
      return "91";
    case Color::BrightGreen:
      return "92";
    case Color::BrightYellow:
      return "93";
    case Color::BrightBlue:
      return "94";
    case Color::BrightMagenta:
      return "95";
    case Color::BrightCyan:
      return "96";
    case Color::BrightWhite:
      return "97";
  }
  return nullptr;
}

}  // namespace

bool colour_rule(const ColourSettings& settings, bool stream_is_terminal) {
  if (settings.clicolor_force && *settings.clicolor_force != "0") return true;
  if (settings.no_color) return false;
  if (settings.clicolor && *settings.clicolor == "0") return false;
  return stream_is_terminal;
}

bool decide_for_stream(int fd) {
  const auto variable = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  return colour_rule({.clicolor_force = variable("CLICOLOR_FORCE"),
                      .no_color = variable("NO_COLOR"),
                      .clicolor = variable("CLICOLOR")},
                     ::isatty(fd) == 1);
}

bool decide_from_environment() { return decide_for_stream(STDOUT_FILENO); }

bool enabled() {
  int value = g_enabled.load(std::memory_order_relaxed);
  if (value < 0) {
    value = decide_from_environment() ? 1 : 0;
    g_enabled.store(value, std::memory_order_relaxed);
  }
  return value == 1;
}

void set_enabled(bool on) { g_enabled.store(on ? 1 : 0, std::memory_order_relaxed); }

std::string paint_always(std::string_view text, Style style) {
  std::string codes;
  if (style.bold) codes += "1";
  if (style.dimmed) codes += codes.empty() ? "2" : ";2";
  if (const char* code = color_code(style.fg)) {
    if (!codes.empty()) codes += ";";
    codes += code;
  }
  if (codes.empty()) return std::string(text);
  std::string out = "\x1b[" + codes + "m";
  out.append(text);
  out += "\x1b[0m";
  return out;
}

std::string strip_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < text.size() && !(text[j] >= '@' && text[j] <= '~')) ++j;
      i = j;  // skips the final byte of the sequence too
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string paint(std::string_view text, Style style) {
  if (!enabled()) return std::string(text);
  return paint_always(text, style);
}

}  // namespace korvel::style
