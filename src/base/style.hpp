#pragma once
// Terminal colours and styles for the banner, status lines and tables.
//
// Whether escape sequences are written follows one rule (`colour_rule`) for every stream of the
// process, applied to the stream the text goes to: CLICOLOR_FORCE set to anything but "0" forces
// colour; otherwise NO_COLOR set to any value (even empty) turns it off; otherwise colour is on
// when CLICOLOR is absent or not "0" and the stream is a terminal. The painters below decide once
// per process for standard output (`decide_from_environment`); the log decides for the stream it
// writes to (`decide_for_stream`). With colour off every painter returns its text unchanged.

#include <optional>
#include <string>
#include <string_view>

namespace korvel::style {

enum class Color {
  None,
  Black,
  Red,
  Green,
  Yellow,
  Blue,
  Magenta,
  Cyan,
  White,
  BrightBlack,
  BrightRed,
  BrightGreen,
  BrightYellow,
  BrightBlue,
  BrightMagenta,
  BrightCyan,
  BrightWhite,
};

struct Style {
  Color fg = Color::None;
  bool bold = false;
  bool dimmed = false;
};

// The colour variables as set (none: unset).
struct ColourSettings {
  std::optional<std::string> clicolor_force;
  std::optional<std::string> no_color;
  std::optional<std::string> clicolor;
};

// The rule above, for a stream that is a terminal or not.
bool colour_rule(const ColourSettings& settings, bool stream_is_terminal);

// The rule with the process's environment, for the stream of descriptor `fd`.
bool decide_for_stream(int fd);
// decide_for_stream(standard output).
bool decide_from_environment();
bool enabled();
void set_enabled(bool on);

std::string paint(std::string_view text, Style style);
// Always paints, whatever the process decision (used by the log, which decides for its stream).
std::string paint_always(std::string_view text, Style style);

// The text without its terminal escape sequences (for messages embedded in documents).
std::string strip_escapes(std::string_view text);

inline std::string bold(std::string_view t) { return paint(t, {.bold = true}); }
inline std::string dimmed(std::string_view t) { return paint(t, {.dimmed = true}); }
inline std::string colored(std::string_view t, Color c) { return paint(t, {.fg = c}); }
inline std::string bold_colored(std::string_view t, Color c) {
  return paint(t, {.fg = c, .bold = true});
}

}  // namespace korvel::style
