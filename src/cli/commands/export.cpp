// `export [--output FILE]`: names the archive of `.korvel` and says how to copy the folder
// meanwhile. Nothing is created, read or changed.
#include "cli/commands/export.hpp"

#include <filesystem>
#include <string>

#include "base/console.hpp"
#include "base/style.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "cli/commands/project_root.hpp"
#include "core/project/utils.hpp"

namespace korvel::cli::commands {

namespace {

using arg_parser::ArgKind;
using arg_parser::Matches;
using arg_parser::option;
using console::Output;
using style::Color;

void run_export(const Export& args, Output& out, const Env& env) {
  const std::filesystem::path root = project_root(env);
  const std::string output =
      args.output ? *args.output
                  : "korvel_export_" + format_utc(env.clock.now(), "%Y%m%d_%H%M%S") + ".tar.gz";
  out.out("\n" + style::colored("📦", Color::Cyan) + " Exporting .korvel/ → " +
          style::bold_colored(output, Color::Yellow) + "\n\n");
  out.out("  " + style::colored("ℹ", Color::Cyan) +
          " Archive creation will be available in v5.1.\n  For now, copy " +
          style::colored(text::path_text(utils::korvel_dir(root)), Color::Cyan) +
          " manually.\n\n");
}

}  // namespace

CommandRow export_row() {
  return make_row<Export>(
      {.name = "export",
       .about = "Export .korvel/ as a portable archive (.tar.gz)",
       .args = {option("output", 'o', "output", "OUTPUT", ArgKind::OptionalText,
                       "Output file path")}},
      [](const Matches& m) -> Export { return Export{.output = m.optional_text("output")}; },
      run_export);
}

}  // namespace korvel::cli::commands
