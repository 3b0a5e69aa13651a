// `digest` prints the memory timeline, or writes it as Markdown to the file `--export` names.
#include "cli/commands/digest.hpp"

#include <string>

#include "base/console_ui.hpp"
#include "base/files.hpp"
#include "base/style.hpp"
#include "base/text.hpp"
#include "core/documents/digest.hpp"

namespace korvel::cli::commands {

namespace {

using arg_parser::ArgKind;
using arg_parser::flag;
using arg_parser::kNoShort;
using arg_parser::Matches;
using arg_parser::option;
using console::Output;
using digest::DigestCategory;
using style::Color;

Color label_colour(DigestCategory category) {
  switch (category) {
    case DigestCategory::Memory:
      return Color::BrightCyan;
    case DigestCategory::LoopGuard:
      return Color::BrightRed;
    case DigestCategory::Session:
      return Color::BrightYellow;
    case DigestCategory::Ledger:
      return Color::BrightMagenta;
    case DigestCategory::Project:
      return Color::BrightGreen;
  }
  return Color::None;
}

void print_console(const std::vector<digest::DigestEntry>& entries, std::int64_t days,
                   Output& out) {
  const std::string rule = style::dimmed(console_ui::rule(72, "─"));
  std::string text = "\n  " + style::bold("🧠") + " " +
                     style::colored("AI-KORVEL™ MEMORY DIGEST", Color::BrightCyan) + "  " +
                     style::dimmed("(last " + std::to_string(days) + " days)") + "\n";
  text += rule + "\n";
  text +=
      "  " + style::colored("ℹ", Color::Cyan) + " " +
      style::dimmed("This is your Information Blockchain Ledger — an immutable, human-readable") +
      "\n";
  text += "    " +
          style::dimmed("record of everything your AI agents have done, learned, and remembered.") +
          "\n";
  text += rule + "\n\n";
  if (entries.empty()) {
    text += "  " + style::colored("○", Color::Yellow) + " No memory entries found for the last " +
            std::to_string(days) + " days.\n\n";
    text += "  Run " + style::colored("korvel sessions --episode <summary>", Color::Cyan) +
            " to add memories, or " + style::colored("korvel watch", Color::Cyan) +
            " to start recording sessions.\n";
    text += "\n";
    out.out(text);
    return;
  }
  for (const auto& entry : entries) {
    text += "  " + std::string(digest::category_icon(entry.category)) + " " +
            style::colored("[" + std::string(digest::category_label(entry.category)) + "]",
                           label_colour(entry.category)) +
            " " + style::dimmed(text::printable(entry.timestamp)) + "  " +
            style::colored(text::printable(entry.event), Color::BrightWhite) + "\n";
    if (entry.detail) text += "           " + style::dimmed(text::printable(*entry.detail)) + "\n";
  }
  text += "\n" + rule + "\n";
  text += "  " + style::colored("✓", Color::Green) +
          " Total entries: " + style::colored(std::to_string(entries.size()), Color::Yellow) +
          "  |  Tip: " + style::colored("korvel digest --export digest.md", Color::Cyan) +
          " to export as Markdown\n";
  out.out(text);
}

void run_digest(const Digest& args, Output& out, const Env& env) {
  const SystemTime now = env.clock.now();
  const digest::Gathered gathered = digest::gather(env.folders, now, args.days, args.ledger);
  for (const std::string& warning : gathered.warnings) out.err(warning);

  if (!args.export_) {
    print_console(gathered.entries, args.days, out);
    return;
  }
  const std::filesystem::path target = std::filesystem::path(*args.export_).is_absolute()
                                           ? std::filesystem::path(*args.export_)
                                           : env.current_dir() / *args.export_;
  files::write_atomic(target, digest::markdown(gathered.entries, now, args.days));
  out.out("\n  " + style::colored("✓", Color::Green) + " Memory Digest exported to: " +
          style::colored(*args.export_, Color::BrightCyan) + "\n\n");
  out.out("  🔗 " + style::colored(std::to_string(gathered.entries.size()), Color::Yellow) +
          " entries written to the Information Blockchain Ledger.\n");
}

}  // namespace

CommandRow digest_row() {
  return make_row<Digest>(
      {.name = "digest",
       .about = "Generate a human-readable summary of all AI agent memories (the Information "
                "Blockchain Ledger)",
       .args = {option("days", 'd', "days", "DAYS", ArgKind::Integer,
                       "Number of past days to include in the digest (default: 7)", "7"),
                option("export", 'e', "export", "FILE", ArgKind::OptionalText,
                       "Export the digest as a Markdown file"),
                flag("ledger", kNoShort, "ledger",
                     "Show only the immutable blockchain audit ledger")}},
      [](const Matches& m) -> Digest {
        return Digest{.days = m.integer("days"),
                      .export_ = m.optional_text("export"),
                      .ledger = m.flag("ledger")};
      },
      run_digest);
}

}  // namespace korvel::cli::commands
