// `init` turns the current folder into a project; `power-up` ingests any folder as a project,
// indexing its source files in one pass.

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/console.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/sha256.hpp"
#include "base/style.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "cli/commands/commands.hpp"
#include "core/config.hpp"
#include "core/manifest.hpp"
#include "core/parser.hpp"
#include "core/project_manager.hpp"
#include "core/search.hpp"
#include "core/session.hpp"
#include "core/utils.hpp"
#include "platform/walk.hpp"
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

// The language most walked paths (files and folders) are written in; "unknown" when none is.
// Equal counts go to the language text that sorts first.
std::string primary_language(const fs::path& root) {
  std::map<std::string, std::size_t> counts;
  platform::walk(root, [&](const platform::WalkEntry& entry) {
    if (std::optional<std::string> language = parser::detect_language(entry.path)) {
      ++counts[*language];
    }
  });
  std::string best = "unknown";
  std::size_t best_count = 0;
  for (const auto& [language, count] : counts) {
    if (count > best_count) {
      best = language;
      best_count = count;
    }
  }
  return best;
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

// Files that are never indexed, judged on the path below the root so that the folder the
// project itself lives in cannot exclude it: generated `target` folders, our own data, git's
// data and temporary files.
bool excluded_from_index(std::string_view relative) {
  if (relative.ends_with(".tmp")) return true;
  if (relative.find(".korvel") != std::string_view::npos) return true;
  if (relative.find(".git") != std::string_view::npos) return true;
  for (std::size_t start = 0, slash; (slash = relative.find('/', start)) != std::string_view::npos;
       start = slash + 1) {
    if (relative.substr(start, slash - start) == "target") return true;
  }
  return false;
}

// The regular files of `root` that power-up indexes, in walk order. A file whose path below the
// root is not valid UTF-8 is skipped with a warning: its rows are keyed by the lossy path text,
// which it could share with another file, and the upsert of one would delete the other's rows.
std::vector<fs::path> indexable_files(const fs::path& root) {
  const std::string& root_bytes = root.native();
  std::string prefix = text::path_text(root);
  if (!prefix.ends_with('/')) prefix += '/';
  std::vector<fs::path> out;
  platform::walk(root, [&](const platform::WalkEntry& entry) {
    if (!entry.is_file) return;
    const std::string shown = text::path_text(entry.path);
    const std::string_view relative =
        std::string_view(shown).substr(std::min(prefix.size(), shown.size()));
    if (excluded_from_index(relative) || !parser::detect_language(entry.path)) return;
    const std::string_view native = entry.path.native();
    if (!text::is_valid_utf8(native.substr(std::min(root_bytes.size(), native.size())))) {
      console::out("  " + warning_mark() + " Skipping " + shown + ": its path is not valid UTF-8\n");
      return;
    }
    out.push_back(entry.path);
  });
  return out;
}

// One file's rows, ready to write, or nothing when the file cannot be read. `failure` carries
// anything else that went wrong, for the consumer to rethrow.
struct ReadyFile {
  std::optional<search::PreparedFile> rows;
  std::exception_ptr failure;
};

// Reads the file once for its hash, its symbols and its stored content, and prepares its rows
// (redacted, then cut) so that the single writer only writes. The walk saw a regular file; the
// read takes nothing else (a link, FIFO or device swapped in since is refused, never waited on)
// and at most search::kMaxSourceBytes, beyond which the file is skipped like an unreadable one.
ReadyFile read_and_prepare(const fs::path& path) {
  ReadyFile out;
  try {
    std::string bytes;
    try {
      bytes = files::read_regular(path, search::kMaxSourceBytes, files::Links::refuse);
    } catch (const ContextError& error) {
      log::debug("power_up", "Cannot read " + text::path_text(path) + ": " + error.message());
      return out;
    }
    std::vector<parser::ParsedSymbol> symbols = parser::parse_source(path, bytes);
    out.rows = search::prepare_file(path, sha256::hex(bytes), std::move(symbols), bytes);
  } catch (...) {
    out.failure = std::current_exception();
  }
  return out;
}

// Prepares files on one worker per processor and hands them out in the order given, never more
// than kWindow files ahead of the consumer, so memory stays bounded however long the list is.
// The destructor stops the workers after the file each is on.
class ParallelPreparer {
 public:
  static constexpr std::size_t kWindow = 512;

  explicit ParallelPreparer(const std::vector<fs::path>& paths) : paths_(paths), slots_(kWindow) {
    const std::size_t processors = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t count = std::min(processors, std::max<std::size_t>(paths.size(), 1));
    try {
      for (std::size_t i = 0; i < count; ++i) workers_.emplace_back([this] { work(); });
    } catch (...) {
      stop_and_join();
      throw;
    }
  }

  ~ParallelPreparer() { stop_and_join(); }

  ParallelPreparer(const ParallelPreparer&) = delete;
  ParallelPreparer& operator=(const ParallelPreparer&) = delete;

  // The next file in order; call once per path.
  ReadyFile take() {
    std::unique_lock lock(mutex_);
    Slot& slot = slots_[taken_ % kWindow];
    ready_.wait(lock, [&] { return slot.ready; });
    ReadyFile out = std::move(slot.file);
    slot.ready = false;
    ++taken_;
    lock.unlock();
    room_.notify_all();
    return out;
  }

 private:
  struct Slot {
    ReadyFile file;
    bool ready = false;
  };

  void stop_and_join() {
    {
      const std::lock_guard lock(mutex_);
      stop_ = true;
    }
    room_.notify_all();
    for (std::thread& worker : workers_) worker.join();
  }

  void work() {
    while (true) {
      std::size_t index = 0;
      {
        std::unique_lock lock(mutex_);
        room_.wait(lock,
                   [&] { return stop_ || next_ >= paths_.size() || next_ < taken_ + kWindow; });
        if (stop_ || next_ >= paths_.size()) return;
        index = next_++;
      }
      ReadyFile file = read_and_prepare(paths_[index]);
      {
        const std::lock_guard lock(mutex_);
        Slot& slot = slots_[index % kWindow];
        slot.file = std::move(file);
        slot.ready = true;
      }
      ready_.notify_one();
    }
  }

  const std::vector<fs::path>& paths_;
  std::vector<Slot> slots_;
  std::mutex mutex_;
  std::condition_variable ready_;  // a slot was filled
  std::condition_variable room_;   // the consumer took a file, or stop
  std::size_t next_ = 0;           // next path to claim
  std::size_t taken_ = 0;          // files handed to the consumer
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

struct IndexTotals {
  std::size_t files = 0;
  std::size_t symbols = 0;
};

// Indexes `paths` in their order with the rows upsert_file would write for each, as one batch:
// workers prepare files ahead of the writer, which streams them into one transaction ending in a
// single full-text rebuild. Unreadable files are skipped. A database error is thrown as
// "Failed to write local index: {db_path}" over it; nothing of the batch is kept then.
IndexTotals index_files(sqlite::Database& db, const fs::path& db_path,
                        const std::vector<fs::path>& paths) {
  const auto writing = [&](auto&& step) {
    return with_context("Failed to write local index: " + text::path_text(db_path), step);
  };
  IndexTotals totals;
  ParallelPreparer preparer(paths);
  search::BatchWriter batch = writing([&] { return search::BatchWriter(db); });
  for (std::size_t i = 0; i < paths.size(); ++i) {
    ReadyFile file = preparer.take();
    if (file.failure) std::rethrow_exception(file.failure);
    if (!file.rows) continue;
    writing([&] { batch.add(*file.rows); });
    totals.symbols += file.rows->symbols.size();
    ++totals.files;
  }
  writing([&] { batch.finish(); });
  return totals;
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

  const std::string language = primary_language(root);
  write_korvel_toml(root, language);

  search::bootstrap_local_index(root);
  console::out("  " + ok_mark() + " index.sqlite bootstrapped\n");

  const fs::path db_path = utils::local_index_path(root);
  sqlite::Database db = search::open_local_index(db_path);
  const config::ContextConfig settings = config::load(root);
  console::out("  " + style::colored("⟳", Color::Cyan) +
               " Crawling files (profile: " + settings.profile + ") …\n");

  const IndexTotals totals = index_files(db, db_path, indexable_files(root));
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
