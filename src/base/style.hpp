#pragma once
// Terminal colours and styles for the banner, status lines and tables.
//
// Whether escape sequences are written is decided once per process (`decide_from_environment`),
// by these rules: CLICOLOR_FORCE set to anything but "0" forces colour; otherwise NO_COLOR set to
// any value (even empty) turns it off; otherwise colour is on when CLICOLOR is absent or not "0"
// and standard output is a terminal. With colour off every painter returns its text unchanged.

#include <string>
#include <string_view>

namespace korvel::style {

enum class Color {
  None, Black, Red, Green, Yellow, Blue, Magenta, Cyan, White,
  BrightBlack, BrightRed, BrightGreen, BrightYellow, BrightBlue, BrightMagenta, BrightCyan,
  BrightWhite,
};

struct Style {
  Color fg = Color::None;
  bool bold = false;
  bool dimmed = false;
};

bool decide_from_environment();
bool enabled();
void set_enabled(bool on);

std::string paint(std::string_view text, Style style);
// Always paints, whatever the process decision (used by the logger's own colour rule).
std::string paint_always(std::string_view text, Style style);

// The text without its terminal escape sequences (for messages embedded in documents).
std::string strip_escapes(std::string_view text);

inline std::string bold(std::string_view t) { return paint(t, {.bold = true}); }
inline std::string dimmed(std::string_view t) { return paint(t, {.dimmed = true}); }
inline std::string colored(std::string_view t, Color c) { return paint(t, {.fg = c}); }
inline std::string bold_colored(std::string_view t, Color c) { return paint(t, {.fg = c, .bold = true}); }

}  // namespace korvel::style
