/*
 * Builds the startup banner: a blank line, the logo painted bold bright cyan, a blank line, then
 * one indented line with the name, tagline and version in their own colours and a dimmed audience
 * note, ending in a blank line.
 */
#include "cli/banner.hpp"

#include "base/style.hpp"

namespace korvel::cli {

namespace {

// Six rows of 50 characters: K O R V E L in block letters with their shadows.
constexpr const char* kLogo =
    "██╗  ██╗ ██████╗ ██████╗ ██╗   ██╗███████╗██╗     \n"
    "██║ ██╔╝██╔═══██╗██╔══██╗██║   ██║██╔════╝██║     \n"
    "█████╔╝ ██║   ██║██████╔╝██║   ██║█████╗  ██║     \n"
    "██╔═██╗ ██║   ██║██╔══██╗╚██╗ ██╔╝██╔══╝  ██║     \n"
    "██║  ██╗╚██████╔╝██║  ██║ ╚████╔╝ ███████╗███████╗\n"
    "╚═╝  ╚═╝ ╚═════╝ ╚═╝  ╚═╝  ╚═══╝  ╚══════╝╚══════╝";

}  // namespace

std::string banner_text() {
  using style::Color;
  std::string out = "\n";
  // The logo has no trailing newline, so the "\n\n" after it ends its last row and adds one blank
  // line.
  out += style::paint(kLogo, {.fg = Color::BrightCyan, .bold = true});
  out += "\n\n";
  out += "  " + style::paint("AI-KORVEL™", {.fg = Color::BrightCyan, .bold = true}) + " " +
         style::paint("— Universal Persistent Memory Layer", {.fg = Color::White, .bold = true}) +
         " " + style::paint("v18", {.fg = Color::BrightYellow, .bold = true}) + "  " +
         style::dimmed("for AI Coding Agents");
  out += "\n\n";
  return out;
}

}  // namespace korvel::cli
