// `init` turns the current folder into a project; `power-up` ingests any folder as a project,
// indexing its source files in one pass.

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/console.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/style.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "cli/commands/commands.hpp"
#include "core/documents/session.hpp"
#include "core/index/indexer.hpp"
#include "core/index/search.hpp"
#include "core/project/config.hpp"
#include "core/project/manifest.hpp"
#include "core/project/utils.hpp"
#include "core/registry/project_manager.hpp"
#include "watch/autostart.hpp"
#include "watch/brain_sync.hpp"

namespace korvel::cli::commands {

namespace {

namespace fs = std::filesystem;
using style::Color;

fs::path current_dir() {
  std::error_code error;
  fs::path dir = fs::current_path(error);
  if (error) throw ContextError::from_error_code(error);
  return dir;
}

// The last component of `root` as text, or "unnamed" for a root without one.
std::string folder_name(const fs::path& root) {
  const fs::path name = root.filename();
  return name.empty() ? "unnamed" : text::path_text(name);
}

std::string ok_mark() { return style::colored("✓", Color::Green); }
std::string warning_mark() { return style::colored("⚠", Color::Yellow); }

// Creates `.korvel` and its two sub-folders, one status line each.
void create_project_folders(const fs::path& root) {
  const fs::path korvel = utils::korvel_dir(root);
  for (const fs::path& folder : {korvel, korvel / "conversations", korvel / "backups"}) {
    utils::ensure_dir(folder);
    console::out("  " + ok_mark() + " " + style::dimmed(text::path_text(folder)) + "\n");
  }
}

// Loads the project's manifest, pointing it at `root` (a moved folder would otherwise register
// its old place), and saves it. None when there is no manifest that loads.
std::optional<manifest::KorvelManifest> load_existing_manifest(const fs::path& root) {
  try {
    return manifest::update(root,
                            [&](manifest::KorvelManifest& loaded) { loaded.root_path = root; });
  } catch (const ContextError&) {
    return std::nullopt;
  }
}

// Why the manifest file at `path` does not load, or none when it parses.
std::optional<std::string> manifest_load_failure(const fs::path& path) {
  try {
    manifest::parse(files::read_regular_utf8(path, files::kMaxDocumentBytes));
    return std::nullopt;
  } catch (const ContextError& error) {
    return error.one_line();
  }
}

// Moves an unreadable manifest aside as "korvel_manifest.json.unreadable-<UTC stamp>" (with
// "-2", "-3", ... when that name is taken) and says so in a warning line. Throws the rename's
// error: the file is never overwritten while it has not been kept.
void keep_unreadable_manifest(const fs::path& path, const std::string& reason) {
  const std::string stem =
      path.filename().native() + ".unreadable-" + format_utc(now_utc(), "%Y%m%dT%H%M%SZ");
  fs::path kept = path.parent_path() / stem;
  std::error_code error;
  for (int n = 2; fs::exists(fs::symlink_status(kept, error)); ++n) {
    kept = path.parent_path() / (stem + "-" + std::to_string(n));
  }
  with_context("Cannot keep the unreadable manifest " + text::path_text(path),
               [&] { files::rename(path, kept); });
  console::out("  " + warning_mark() + " " + text::path_text(path.filename()) +
               " did not load (" + reason + "); kept as " + text::path_text(kept.filename()) +
               "\n");
}

// The manifest init leaves in place. A project's own manifest keeps its identity, ledger, tags
// and intent, and takes the given name and language; a manifest file that does not load is
// kept beside it and replaced by a new manifest; with none a new one is written.
manifest::KorvelManifest init_manifest(const fs::path& root, const Init& args,
                                       const std::string& name) {
  const fs::path path = manifest::manifest_path(root);
  std::error_code error;
  if (fs::exists(fs::symlink_status(path, error))) {
    if (const std::optional<std::string> failure = manifest_load_failure(path)) {
      keep_unreadable_manifest(path, *failure);
    } else {
      return manifest::update(root, [&](manifest::KorvelManifest& loaded) {
        loaded.root_path = root;
        if (args.name) loaded.name = *args.name;
        if (args.language_given) loaded.language = args.language;
      });
    }
  }
  manifest::KorvelManifest fresh = manifest::new_manifest(name, root, args.language);
  manifest::save(fresh, root);
  return fresh;
}

void register_autostart() {
  try {
    if (autostart::enable()) {
      console::out("  ✅ AI-KORVEL Vudi Zorovado added to OS startup.\n");
    } else {
      console::out("  ℹ️ Vudi Zorovado already registered in OS startup.\n");
    }
  } catch (const std::exception& error) {
    console::err(std::string("  ⚠️  Could not register auto-start: ") + error.what() + "\n");
  }
}

// ---------------------------------------------------------------------------------------------
// power-up

fs::path resolve_root(const std::string& given) {
  fs::path absolute(given);
  if (!absolute.is_absolute()) absolute = current_dir() / absolute;
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(absolute.c_str(), nullptr),
                                                             &std::free);
  if (!resolved) {
    throw ContextError::from_errno(errno).context(
        "Cannot resolve path: " + text::path_text(absolute) + " — does it exist?");
  }
  return fs::path(resolved.get());
}

std::string korvel_toml_text(std::string_view language) {
  std::string out = "# Korvel Configuration — auto-generated by `korvel power-up`\n";
  out += "profile = \"antigravity\"\n";
  out += "token_cap = 250000\n";
  out += "max_granularity = true\n";
  out += "include_evolution_ledger = true\n";
  out += "# primary_language = \"" + std::string(language) + "\"\n";
  return out;
}

void write_korvel_toml(const fs::path& root, std::string_view language) {
  const fs::path path = root / "Korvel.toml";
  std::error_code error;
  // A link counts as an existing file: it is never written through.
  if (fs::exists(fs::symlink_status(path, error))) {
    console::out("  " + style::dimmed("·") + " Korvel.toml already exists — preserving.\n");
    return;
  }
  files::write_atomic(path, korvel_toml_text(language));
  console::out("  " + ok_mark() +
               " Korvel.toml written (profile=antigravity, lang=" + std::string(language) + ")\n");
}

manifest::KorvelManifest power_up_manifest(const fs::path& root, const std::string& alias,
                                           const std::string& language) {
  std::error_code error;
  if (fs::exists(fs::symlink_status(manifest::manifest_path(root), error))) {
    if (std::optional<manifest::KorvelManifest> loaded =
            load_existing_manifest(root)) {
      return *loaded;
    }
    // An unreadable manifest is left as it is for the user to inspect.
    return manifest::new_manifest(alias, root, language);
  }
  manifest::KorvelManifest fresh = manifest::new_manifest(alias, root, language);
  manifest::save(fresh, root);
  return fresh;
}

}  // namespace

void run_init(const Init& args) {
  const fs::path root = current_dir();
  const std::string name = args.name ? *args.name : folder_name(root);

  console::out("\n" + style::bold_colored("◉", Color::BrightCyan) +
               " Initializing Korvel project " + style::bold_colored(name, Color::White) + "\n  " +
               style::dimmed("→") + " " + style::dimmed(text::path_text(root)) + "\n\n");

  create_project_folders(root);

  manifest::KorvelManifest manifest = init_manifest(root, args, name);
  console::out("  " + ok_mark() + " korvel_manifest.json\n");

  search::bootstrap_local_index(root);
  console::out("  " + ok_mark() + " index.sqlite (local ledger)\n");

  session::write_initial_context(root, manifest);
  console::out("  " + ok_mark() + " session_context.md\n");

  project_manager::register_project(manifest);
  console::out("  " + ok_mark() + " Registered in global index (~/.korvel/)\n");

  console::out("\n" + style::colored("✅", Color::Green) + " Project '" +
               style::bold_colored(manifest.name, Color::BrightCyan) + "' is ready. Run " +
               style::bold_colored("korvel watch", Color::Yellow) + " to start watching.\n\n");
  console::out("  " + style::colored("💡", Color::Yellow) +
               " Hint: Add this directory or the binary location to your PATH to run 'korvel' "
               "globally.\n\n");

  utils::check_binary_on_path();
  register_autostart();

  console::out("  🧠 Syncing brain context to all agents...\n");
  brain_sync::sync_agent_context_files(root);
  console::out("  ✅ KORVEL_CONTEXT.md, CLAUDE.md, .cursorrules generated\n");
  console::out("  ✅ Antigravity KI synced — context survives next restart\n");
}

void run_power_up(const PowerUp& args) {
  const fs::path root = resolve_root(args.path);
  const std::string alias = args.alias ? *args.alias : folder_name(root);

  console::out("\n" + style::bold_colored("⚡", Color::BrightYellow) +
               " Power-up: ingesting workspace " + style::bold_colored(alias, Color::White) +
               "\n  " + style::dimmed("→") + " " + style::dimmed(text::path_text(root)) + "\n\n");

  create_project_folders(root);

  const std::string language = indexer::primary_language(root);
  write_korvel_toml(root, language);

  search::bootstrap_local_index(root);
  console::out("  " + ok_mark() + " index.sqlite bootstrapped\n");

  const fs::path db_path = utils::local_index_path(root);
  sqlite::Database db = search::open_local_index(db_path);
  const config::ContextConfig settings = config::load(root);
  console::out("  " + style::colored("⟳", Color::Cyan) +
               " Crawling files (profile: " + settings.profile + ") …\n");

  const indexer::IndexableFiles walked = indexer::indexable_files(root);
  for (const fs::path& skipped : walked.skipped) {
    console::out("  " + warning_mark() + " Skipping " + text::path_text(skipped) +
                 ": its path is not valid UTF-8\n");
  }
  const indexer::Totals totals = indexer::index_files(db, db_path, walked.files);
  console::out("  " + ok_mark() + " Indexed " + std::to_string(totals.files) + " file(s), " +
               std::to_string(totals.symbols) + " symbol(s)\n");

  manifest::KorvelManifest manifest = power_up_manifest(root, alias, language);
  session::write_initial_context(root, manifest);
  project_manager::register_project(manifest);

  console::out("\n" + style::colored("✅", Color::Green) + " '" +
               style::bold_colored(alias, Color::BrightCyan) +
               "' is powered up and registered.\n  " + style::dimmed("→") + " Run " +
               style::bold_colored("korvel switch " + alias, Color::Yellow) +
               " to switch context.\n\n");
}

}  // namespace korvel::cli::commands
