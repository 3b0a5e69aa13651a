#include "base/console_ui.hpp"

#include <algorithm>

#include "base/style.hpp"
#include "base/text.hpp"

namespace korvel::console_ui {

namespace {

using style::Color;

constexpr std::size_t kStatusLabelWidth = 22;

// "{left}─…{mid}─…{right}" over the columns' widths plus their padding.
std::string border(const std::vector<std::size_t>& widths, std::string_view left,
                   std::string_view mid, std::string_view right) {
  std::string line(left);
  for (std::size_t i = 0; i < widths.size(); ++i) {
    if (i > 0) line += mid;
    line += rule(widths[i] + 2, "─");
  }
  line += right;
  return line;
}

// The cells of one row as shown: printable, one per column, empty ones for missing cells.
std::vector<std::string> shown_cells(const std::vector<std::string>& cells, std::size_t columns) {
  std::vector<std::string> shown(columns);
  for (std::size_t i = 0; i < columns && i < cells.size(); ++i)
    shown[i] = text::printable(cells[i]);
  return shown;
}

std::string cells_line(const std::vector<std::size_t>& widths,
                       const std::vector<std::string>& cells) {
  std::string line = "│";
  for (std::size_t i = 0; i < widths.size(); ++i) {
    line += " " + text::pad_right(cells[i], widths[i]) + " │";
  }
  return line;
}

}  // namespace

std::string rule(std::size_t count, std::string_view piece) {
  std::string out;
  out.reserve(piece.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

std::string boxed_header(std::string_view title, std::size_t width) {
  const std::string bar = rule(width);
  const auto frame = [](std::string_view line) {
    return style::colored(line, Color::BrightCyan) + "\n";
  };
  return frame("╔" + bar + "╗") + frame("║" + std::string(title) + "║") + frame("╚" + bar + "╝");
}

std::string done_mark() { return style::colored("✓", Color::Green); }
std::string warning_mark() { return style::colored("⚠", Color::Yellow); }
std::string failed_mark() { return style::colored("✗", Color::Red); }

std::string mark_line(std::string_view mark, std::string_view text) {
  std::string line = "  ";
  line += mark;
  line += " ";
  line += text;
  line += "\n";
  return line;
}

std::string status_line(std::string_view label, StatusLevel level, std::string_view raw_value) {
  const std::string value = text::printable(raw_value);
  std::string icon;
  std::string shown_value;
  switch (level) {
    case StatusLevel::Ok:
      icon = style::paint("✓", {.fg = Color::Green, .bold = true});
      shown_value = style::colored(value, Color::Green);
      break;
    case StatusLevel::Warning:
      icon = style::paint("⚠", {.fg = Color::Yellow, .bold = true});
      shown_value = style::colored(value, Color::Yellow);
      break;
    case StatusLevel::Error:
      icon = style::paint("✗", {.fg = Color::Red, .bold = true});
      shown_value = style::colored(value, Color::Red);
      break;
    case StatusLevel::Info:
      icon = style::colored("ℹ", Color::Cyan);
      shown_value = style::dimmed(value);
      break;
  }
  // Padding counts the label's columns, not its colour codes (the spaces sit inside them).
  return "  " + icon + "  " +
         style::dimmed(text::pad_right(text::printable(label), kStatusLabelWidth)) + " " +
         shown_value + "\n";
}

std::string fact_line(std::string_view label, std::size_t width, std::string_view value) {
  return "  " + style::dimmed(text::pad_right(label, width)) + " " + std::string(value) + "\n";
}

std::string render_table(const std::vector<std::string>& header,
                         const std::vector<std::vector<std::string>>& rows) {
  const std::size_t columns = header.size();
  const std::vector<std::string> shown_header = shown_cells(header, columns);
  std::vector<std::vector<std::string>> shown_rows;
  shown_rows.reserve(rows.size());
  for (const auto& row : rows) shown_rows.push_back(shown_cells(row, columns));
  std::vector<std::size_t> widths;
  for (const std::string& cell : shown_header) widths.push_back(text::display_width(cell));
  for (const auto& row : shown_rows) {
    for (std::size_t i = 0; i < columns; ++i) {
      widths[i] = std::max(widths[i], text::display_width(row[i]));
    }
  }
  std::string out = border(widths, "╭", "┬", "╮") + "\n";
  out += cells_line(widths, shown_header) + "\n";
  out += border(widths, "├", "┼", "┤") + "\n";
  for (const auto& row : shown_rows) out += cells_line(widths, row) + "\n";
  out += border(widths, "╰", "┴", "╯");
  return out;
}

}  // namespace korvel::console_ui
