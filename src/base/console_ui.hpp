#pragma once
// The console's shared shapes: rules, the boxed header, status lines and the rounded text
// table. Each returns text in the process's colour choice (base/style.hpp); nothing here
// prints.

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
// label dimmed and padded to 22 code points, the value in the level's colour (dimmed for Info).
std::string status_line(std::string_view label, StatusLevel level, std::string_view value);

// "  {label:width} {value}\n" with the label dimmed and padded to `width` code points; the
// value as given.
std::string fact_line(std::string_view label, std::size_t width, std::string_view value);

// A table in the rounded box style, uncoloured, without a final line break:
//   ╭────┬──────╮
//   │ #  │ Name │
//   ├────┼──────┤
//   │ 1  │ api  │
//   ╰────┴──────╯
// A rule under the header only; one space of padding each side; cells left-aligned; each
// column as wide as its widest cell in code points. A row with fewer cells than the header is
// filled with empty cells, extra cells are dropped.
std::string render_table(const std::vector<std::string>& header,
                         const std::vector<std::vector<std::string>>& rows);

}  // namespace korvel::console_ui
