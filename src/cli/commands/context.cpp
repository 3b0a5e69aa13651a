#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/console.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/style.hpp"
#include "base/text.hpp"
#include "cli/commands/commands.hpp"
#include "core/documents/session.hpp"
#include "core/documents/workspace_context.hpp"
#include "core/project/manifest.hpp"
#include "core/project/utils.hpp"
#include "core/registry/project_manager.hpp"

namespace korvel::cli::commands {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kContextStart = "<!-- KORVEL_CONTEXT_START -->";
constexpr std::string_view kContextEnd = "<!-- KORVEL_CONTEXT_END -->";
// One column narrower than the top and bottom lines, as the display has always been.
constexpr std::string_view kBoxTitle = "║      KORVEL — COPY BELOW FOR YOUR AI AGENT          ║";

std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  out.reserve(piece.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

std::string frame(std::string_view line) {
  return style::colored(line, style::Color::BrightCyan);
}

// Replaces the file through a temporary file and a rename. A failure is reported as the bare
// OS error, without the temporary file's name.
void replace_file(const fs::path& path, std::string_view bytes) {
  try {
    files::write_atomic(path, bytes);
  } catch (const ContextError& error) {
    throw ContextError(error.chain().back());
  }
}

std::string boxed_display(std::string_view document) {
  const std::string rule = repeat("═", 54);
  std::string out = "\n";
  out += frame("╔" + rule + "╗") + "\n";
  out += frame(kBoxTitle) + "\n";
  out += frame("╚" + rule + "╝") + "\n\n";
  out += document;
  out += "\n\n";
  out += frame(rule) + "\n\n";
  return out;
}

}  // namespace

void run_context(const Context& args) {
  const fs::path root = project_manager::find_project_root();
  const std::string document = session::compile_workspace_context(root, args.include);
  replace_file(session::session_context_path(root), document);

  std::string wrapped(kContextStart);
  wrapped += "\n";
  wrapped += document;
  wrapped += "\n";
  wrapped += kContextEnd;

  if (!args.export_) {
    console::out(boxed_display(document));
    return;
  }
  if (*args.export_ == "-") {
    console::out(wrapped + "\n");
    return;
  }
  replace_file(fs::path(*args.export_), wrapped);
  console::out("\n" + style::colored("✓", style::Color::Green) + "  Context exported to " +
               style::colored(*args.export_, style::Color::Cyan) + "\n\n");
}

void run_restore(const Restore& args) {
  fs::path start;
  if (args.from) {
    start = fs::path(*args.from);
  } else {
    std::error_code error;
    start = fs::current_path(error);
    if (error) throw ContextError::from_error_code(error);
  }
  // A --from folder outside every project falls back to the current directory's project.
  const auto found = utils::find_korvel_root(start);
  const fs::path root = found ? *found : project_manager::find_project_root();

  console::out("\n" + style::colored("◈", style::Color::BrightCyan) +
               " Restoring project context from:\n  " +
               style::colored(text::path_text(root), style::Color::Cyan) + "\n\n");

  manifest::KorvelManifest manifest = with_context(
      "Failed to load manifest during restore", [&] { return manifest::load(root); });
  project_manager::register_project(manifest);
  session::print_restore_summary(root, manifest);
}

}  // namespace korvel::cli::commands
