// `export [--output FILE]`: writes `.korvel` as a gzip-compressed tar to FILE (or the default
// name), atomically. The folder is first copied as a backup copies it (its `backups` left out,
// links as links, each database as one committed state), then archived from that copy, so a
// watcher writing meanwhile cannot tear the archive.
#include "cli/commands/export.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

#include "base/console.hpp"
#include "base/console_ui.hpp"
#include "base/dynamic_library.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/style.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "cli/commands/project_root.hpp"
#include "core/paths/paths.hpp"
#include "core/project/utils.hpp"
#include "core/project/utils_files.hpp"

namespace korvel::cli::commands {

namespace {

namespace fs = std::filesystem;
using arg_parser::ArgKind;
using arg_parser::Matches;
using arg_parser::option;
using console::Output;
using style::Color;

// The folder's name inside the archive, so that unpacking in a project root restores it.
constexpr std::string_view kArchiveTop = ".korvel";
// A loopback credential of this machine's bridge; a new one is made at every bridge start, so a
// portable archive has no use for it.
constexpr std::string_view kLeftOut = "bridge_token";

// ---- libarchive, loaded by the first export ----------------------------------------------------

#define KORVEL_LIBARCHIVE_FUNCTIONS(X)                                                         \
  X(archive_write_new) X(archive_write_add_filter_gzip) X(archive_write_set_format_pax_restricted) \
  X(archive_write_set_bytes_in_last_block) X(archive_write_open_fd) X(archive_write_header)     \
  X(archive_write_data) X(archive_write_close) X(archive_write_free)                           \
  X(archive_read_disk_new) X(archive_read_disk_set_symlink_physical)                           \
  X(archive_read_disk_set_behavior) X(archive_read_disk_open) X(archive_read_next_header2)     \
  X(archive_read_disk_descend) X(archive_read_data_block) X(archive_read_close)                \
  X(archive_read_free) X(archive_entry_new) X(archive_entry_free) X(archive_entry_clear)       \
  X(archive_entry_pathname) X(archive_entry_copy_pathname) X(archive_entry_filetype)           \
  X(archive_errno) X(archive_error_string)

struct Api {
#define KORVEL_LIBARCHIVE_SLOT(name) decltype(&::name) name = nullptr;
  KORVEL_LIBARCHIVE_FUNCTIONS(KORVEL_LIBARCHIVE_SLOT)
#undef KORVEL_LIBARCHIVE_SLOT
};

// Only the declarations of archive.h are used; nothing here refers to a libarchive symbol at link
// time, so commands other than `export` never load it. Throws ContextError "libarchive is
// unavailable: {}" when it cannot be loaded.
const Api& libarchive() {
  static const dynamic_library::Loaded<Api> loaded = dynamic_library::load<Api>(
      "libarchive.so.13", [](void* handle, Api& api, std::string& failure) {
#define KORVEL_LIBARCHIVE_RESOLVE(name) dynamic_library::resolve(handle, #name, api.name, failure) &&
        return KORVEL_LIBARCHIVE_FUNCTIONS(KORVEL_LIBARCHIVE_RESOLVE) true;
#undef KORVEL_LIBARCHIVE_RESOLVE
      });
  return dynamic_library::checked(loaded, "libarchive");
}

// The library's error of `archive`: its message over the OS error it names, if any.
ContextError archive_error(const Api& api, struct archive* archive) {
  const int number = api.archive_errno(archive);
  const char* message = api.archive_error_string(archive);
  const std::string text = message != nullptr ? text::lossy(message) : std::string();
  if (number <= 0) return ContextError(text.empty() ? "libarchive failed" : text);
  ContextError error = ContextError::from_errno(number);
  if (!text.empty()) error.context(text);
  return error;
}

// ---- the pieces of one export, each released however the export ends --------------------------

// A private folder under the system's temporary folder, removed with everything in it.
class StagingFolder {
 public:
  StagingFolder() {
    std::error_code error;
    std::string pattern = (fs::temp_directory_path(error) / "korvel-export-XXXXXX").string();
    if (error) pattern = "/tmp/korvel-export-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw ContextError::from_errno(errno).context("Failed to create a staging folder: " + pattern);
    }
    path_ = pattern;
  }
  ~StagingFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The temporary file beside the target; unlinked unless committed.
class TemporaryFile {
 public:
  explicit TemporaryFile(const fs::path& target) : path_(files::unique_temp_path(target)) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd_ < 0) throw ContextError::from_errno(errno);
  }
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  int fd() const { return fd_; }

  // Flushes to disk, closes and renames over `target`; returns the file's size.
  std::uintmax_t commit(const fs::path& target) {
    struct stat info {};
    if (::fsync(fd_) != 0 || ::fstat(fd_, &info) != 0) throw ContextError::from_errno(errno);
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw ContextError::from_errno(errno);
    if (::rename(path_.c_str(), target.c_str()) != 0) throw ContextError::from_errno(errno);
    committed_ = true;
    return static_cast<std::uintmax_t>(info.st_size);
  }

 private:
  fs::path path_;
  int fd_ = -1;
  bool committed_ = false;
};

class Writer {
 public:
  explicit Writer(const Api& api) : api_(api), archive_(api.archive_write_new()) {
    if (archive_ == nullptr) throw ContextError("libarchive could not make an archive writer");
  }
  ~Writer() { api_.archive_write_free(archive_); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  struct archive* get() const { return archive_; }

 private:
  const Api& api_;
  struct archive* archive_;
};

class DiskReader {
 public:
  explicit DiskReader(const Api& api) : api_(api), archive_(api.archive_read_disk_new()) {
    if (archive_ == nullptr) throw ContextError("libarchive could not make a folder reader");
  }
  ~DiskReader() {
    api_.archive_read_close(archive_);
    api_.archive_read_free(archive_);
  }
  DiskReader(const DiskReader&) = delete;
  DiskReader& operator=(const DiskReader&) = delete;
  struct archive* get() const { return archive_; }

 private:
  const Api& api_;
  struct archive* archive_;
};

class Entry {
 public:
  explicit Entry(const Api& api) : api_(api), entry_(api.archive_entry_new()) {
    if (entry_ == nullptr) throw ContextError("libarchive could not make an archive entry");
  }
  ~Entry() { api_.archive_entry_free(entry_); }
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  struct archive_entry* get() const { return entry_; }

 private:
  const Api& api_;
  struct archive_entry* entry_;
};

// ---- writing the archive -----------------------------------------------------------------------

// Writes the tree under `folder` to `fd` as a gzip-compressed tar whose names start with
// ".korvel"; links are stored as links and never followed.
void write_archive(const Api& api, const fs::path& folder, int fd) {
  Writer writer(api);
  struct archive* out = writer.get();
  if (api.archive_write_add_filter_gzip(out) != ARCHIVE_OK ||
      api.archive_write_set_format_pax_restricted(out) != ARCHIVE_OK ||
      api.archive_write_set_bytes_in_last_block(out, 1) != ARCHIVE_OK ||
      api.archive_write_open_fd(out, fd) != ARCHIVE_OK) {
    throw archive_error(api, out);
  }

  DiskReader reader(api);
  struct archive* disk = reader.get();
  const std::string top = folder.string();
  if (api.archive_read_disk_set_symlink_physical(disk) != ARCHIVE_OK ||
      api.archive_read_disk_set_behavior(
          disk, ARCHIVE_READDISK_NO_TRAVERSE_MOUNTS | ARCHIVE_READDISK_NO_SPARSE) != ARCHIVE_OK ||
      api.archive_read_disk_open(disk, top.c_str()) != ARCHIVE_OK) {
    throw archive_error(api, disk);
  }
  Entry entry(api);
  for (;;) {
    api.archive_entry_clear(entry.get());
    const int read = api.archive_read_next_header2(disk, entry.get());
    if (read == ARCHIVE_EOF) break;
    if (read != ARCHIVE_OK && read != ARCHIVE_WARN) throw archive_error(api, disk);
    const std::string name = api.archive_entry_pathname(entry.get());
    // Every name lies under the folder opened: the folder itself, or it and "/" and the rest.
    const std::string relative = name.size() > top.size() ? name.substr(top.size() + 1) : "";
    if (relative == kLeftOut) continue;
    if (api.archive_entry_filetype(entry.get()) == AE_IFDIR) {
      if (api.archive_read_disk_descend(disk) != ARCHIVE_OK) throw archive_error(api, disk);
    }
    const std::string stored =
        relative.empty() ? std::string(kArchiveTop) + "/" : std::string(kArchiveTop) + "/" + relative;
    api.archive_entry_copy_pathname(entry.get(), stored.c_str());
    if (api.archive_write_header(out, entry.get()) < ARCHIVE_WARN) throw archive_error(api, out);
    if (api.archive_entry_filetype(entry.get()) != AE_IFREG) continue;
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
      const int got = api.archive_read_data_block(disk, &block, &size, &offset);
      if (got == ARCHIVE_EOF) break;
      if (got < ARCHIVE_WARN) throw archive_error(api, disk);
      // Holes are read as data (no sparse reading), so the blocks follow one another.
      if (api.archive_write_data(out, block, size) < 0) throw archive_error(api, out);
    }
  }
  if (api.archive_write_close(out) != ARCHIVE_OK) throw archive_error(api, out);
}

// The archive may not replace anything of the folder it is made from.
void refuse_inside(const fs::path& target, const fs::path& korvel) {
  std::error_code target_error;
  std::error_code folder_error;
  const fs::path where = fs::weakly_canonical(target, target_error);
  const fs::path folder = fs::weakly_canonical(korvel, folder_error);
  if (target_error || folder_error) return;  // the steps below fail on such paths, naming them
  const auto first_difference =
      std::mismatch(folder.begin(), folder.end(), where.begin(), where.end());
  if (first_difference.first == folder.end()) {
    throw ContextError("The archive cannot be written inside " + text::path_text(korvel));
  }
}

// Only a regular file (or nothing) at the target is replaced; a link is never written through.
void check_target(const fs::path& target) {
  struct stat info {};
  if (::lstat(target.c_str(), &info) != 0) {
    if (errno == ENOENT) return;
    throw ContextError::from_errno(errno);
  }
  if (S_ISLNK(info.st_mode)) throw ContextError("Is a symbolic link");
  if (!S_ISREG(info.st_mode)) throw ContextError("Not a regular file");
  if (::access(target.c_str(), W_OK) != 0) throw ContextError::from_errno(errno);
}

std::string size_text(std::uintmax_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(units)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

// Copies `.korvel` of `root` and archives the copy to `target`; returns the archive's size.
// On failure no file is left beside `target`, and `target` keeps what it held.
std::uintmax_t export_archive(const fs::path& root, const fs::path& target) {
  const fs::path korvel = paths::korvel_dir(root);
  refuse_inside(target, korvel);
  check_target(target);
  const Api& api = libarchive();
  struct stat folder {};
  if (::stat(korvel.c_str(), &folder) != 0) {
    throw ContextError::from_errno(errno).context("Cannot read dir: " + text::path_text(korvel));
  }
  // The copy sits one level down in a folder only this user can enter, so it may take the
  // original folder's permissions.
  const StagingFolder staging;
  const fs::path copy = staging.path() / kArchiveTop;
  utils::copy_dir(korvel, copy);
  if (::chmod(copy.c_str(), folder.st_mode & 07777) != 0) throw ContextError::from_errno(errno);
  TemporaryFile file(target);
  write_archive(api, copy, file.fd());
  return file.commit(target);
}

fs::path from_current_dir(const Env& env, const std::string& given) {
  const fs::path path(given);
  if (path.is_absolute()) return path;
  return env.current_dir() / path;
}

void run_export(const Export& args, Output& out, const Env& env) {
  const fs::path root = project_root(env);
  const std::string output =
      args.output ? *args.output
                  : "korvel_export_" + format_utc(env.clock.now(), "%Y%m%d_%H%M%S") + ".tar.gz";
  out.out("\n" + style::colored("📦", Color::Cyan) + " Exporting .korvel/ → " +
          style::bold_colored(text::printable(output), Color::Yellow) + "\n\n");
  const std::uintmax_t size = with_context("Failed to write the archive " + output, [&] {
    return export_archive(root, from_current_dir(env, output));
  });
  out.out(console_ui::mark_line(console_ui::done_mark(),
                                "Archive written: " + text::printable(output) + " (" +
                                    size_text(size) + ")") +
          "\n");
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
