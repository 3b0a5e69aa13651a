#pragma once
// The console's shared shapes: rules, the boxed header, status lines and the rounded text
// table. Each returns text in the process's colour choice (base/style.hpp); nothing here
// prints. Widths are terminal columns (text::display_width). The shapes that take plain text
// (status lines, table cells) show it through text::printable, so a name or message from outside
// cannot reach the terminal as a control sequence; texts passed already coloured are the
// caller's to make printable.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::console_ui {

// `piece` repeated `count` times, uncoloured ("═" × 54).
std::string rule(std::size_t count, std::string_view piece = "═");

// Three lines, each in bright cyan and ending in a line break: "╔" + `width` × "═" + "╗", then
// "║" + `title` + "║", then "╚" + `width` × "═" + "╝". The title is shown as given, not padded:
// its width is the caller's.
std::string boxed_header(std::string_view title, std::size_t width);

// The plain marks that open a step's line: "✓" green, "⚠" yellow, "✗" red.
std::string done_mark();
std::string warning_mark();
std::string failed_mark();
// "  {mark} {text}\n".
std::string mark_line(std::string_view mark, std::string_view text);

enum class StatusLevel { Ok, Warning, Error, Info };

// "  {icon}  {label:22} {value}\n": the icon bold in the level's colour ("ℹ" plain cyan), the
// label dimmed and padded to 22 columns, the value in the level's colour (dimmed for Info); label
// and value printable.
std::string status_line(std::string_view label, StatusLevel level, std::string_view value);

// "  {label:width} {value}\n" with the label dimmed and padded to `width` columns; the value as
// given (it may carry colour).
std::string fact_line(std::string_view label, std::size_t width, std::string_view value);

// A table in the rounded box style, uncoloured, without a final line break:
//   ╭────┬──────╮
//   │ #  │ Name │
//   ├────┼──────┤
//   │ 1  │ api  │
//   ╰────┴──────╯
// A rule under the header only; one space of padding each side; cells left-aligned and
// printable; each column as wide as its widest cell in terminal columns (a CJK character counts
// two, a combining mark none). A row with fewer cells than the header is filled with empty
// cells, extra cells are dropped.
std::string render_table(const std::vector<std::string>& header,
                         const std::vector<std::vector<std::string>>& rows);

}  // namespace korvel::console_ui
