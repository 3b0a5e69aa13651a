#include "core/project/utils_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

#include "base/console.hpp"
#include "base/console_ui.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/sha256.hpp"
#include "base/sqlite.hpp"
#include "base/text.hpp"
#include "core/project/utils.hpp"

namespace korvel::utils {

namespace {

constexpr std::string_view kSqliteHeader{"SQLite format 3\0", 16};
constexpr std::array<std::string_view, 3> kDatabaseCompanionSuffixes{"-journal", "-wal", "-shm"};

bool is_sqlite_database(const fs::path& path) {
  // Non-blocking and without following links, so a FIFO or link swapped in cannot hang or
  // redirect the probe.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  std::array<char, 16> header{};
  ssize_t count = 0;
  do {
    count = ::pread(fd, header.data(), header.size(), 0);
  } while (count < 0 && errno == EINTR);
  ::close(fd);
  return count == static_cast<ssize_t>(header.size()) &&
         std::string_view(header.data(), header.size()) == kSqliteHeader;
}

// A rollback journal, WAL or shared-memory file beside a database that is copied through the
// backup API. Copying it too would pair a torn journal with a consistent copy.
bool is_database_companion(const fs::path& entry) {
  const std::string name = entry.filename().string();
  for (const std::string_view suffix : kDatabaseCompanionSuffixes) {
    if (name.size() <= suffix.size() || !std::string_view(name).ends_with(suffix)) continue;
    const fs::path database = entry.parent_path() / name.substr(0, name.size() - suffix.size());
    std::error_code error;
    if (fs::is_regular_file(fs::symlink_status(database, error)) && is_sqlite_database(database)) {
      return true;
    }
  }
  return false;
}

// Removes a temporary copy (and any journal SQLite left beside it) unless it was renamed into
// place.
class TempCopy {
 public:
  explicit TempCopy(fs::path path) : path_(std::move(path)) {}
  ~TempCopy() {
    if (placed_) return;
    std::error_code error;
    fs::remove(path_, error);
    fs::remove(fs::path(path_.string() + "-journal"), error);
  }
  TempCopy(const TempCopy&) = delete;
  TempCopy& operator=(const TempCopy&) = delete;
  const fs::path& path() const { return path_; }
  void place(const fs::path& destination) {
    files::rename(path_, destination);
    placed_ = true;
  }

 private:
  fs::path path_;
  bool placed_ = false;
};

// Copies one committed state of the database at `source` into the new file `destination`.
void backup_database(const fs::path& source, const fs::path& destination) {
  sqlite::Database from =
      sqlite::Database::open(source, {.read_only = true, .foreign_keys = false});
  sqlite::Database to =
      sqlite::Database::open(destination, {.create_if_missing = true, .foreign_keys = false});
  sqlite::copy_database(from, to);
  std::error_code error;
  const auto mode = fs::status(source, error).permissions();
  if (!error) fs::permissions(destination, mode & fs::perms::all, error);
}

void copy_entry(const fs::path& source, fs::file_type type, const fs::path& destination) {
  TempCopy temp(files::unique_temp_path(destination));
  if (type == fs::file_type::symlink) {
    fs::copy_symlink(source, temp.path());
  } else if (type == fs::file_type::regular && is_sqlite_database(source)) {
    backup_database(source, temp.path());
  } else {
    // Anything but a regular file (FIFO, socket, device) is refused here with an error.
    fs::copy_file(source, temp.path());
  }
  temp.place(destination);
}

}  // namespace

std::string sha256_file(const fs::path& path) {
  return with_context("Failed to read file for hashing: " + text::path_text(path),
                      [&] { return sha256::file_hex(path); });
}

void copy_dir(const fs::path& source, const fs::path& target) {
  ensure_dir(target);
  std::error_code error;
  fs::directory_iterator it(source, error);
  if (error) {
    throw ContextError::from_error_code(error).context("Cannot read dir: " +
                                                       text::path_text(source));
  }
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) throw ContextError::from_error_code(error);
    const fs::directory_entry& entry = *it;
    const fs::path name = entry.path().filename();
    if (name == "backups") continue;
    std::error_code type_error;
    const fs::file_type type = entry.symlink_status(type_error).type();
    if (type_error) throw ContextError::from_error_code(type_error);
    const fs::path destination = target / name;

    if (type == fs::file_type::directory) {
      // A link where the folder goes is replaced, never written through.
      std::error_code ignored;
      if (fs::is_symlink(fs::symlink_status(destination, ignored))) {
        fs::remove(destination, ignored);
      }
      copy_dir(entry.path(), destination);
      continue;
    }
    if (is_database_companion(entry.path())) continue;
    with_context(
        "Copy failed: " + text::path_text(entry.path()) + " → " + text::path_text(destination),
        [&] { copy_entry(entry.path(), type, destination); });
  }
  if (error) throw ContextError::from_error_code(error);
}

fs::path backup_korvel_dir(const fs::path& root, console::Output& out, const Clock& clock) {
  const fs::path backups = korvel_dir(root) / "backups";
  ensure_dir(backups);
  const fs::path target = backups / ("backup_" + format_utc(clock.now(), "%Y%m%d_%H%M%S"));
  copy_dir(korvel_dir(root), target);
  const std::string shown = text::path_text(target);
  log::info("utils", "Backup created at: " + shown);
  out.out(console_ui::mark_line(console_ui::done_mark(), "Backup → " + shown));
  return target;
}

fs::path backup_korvel_dir(const fs::path& root, const Clock& clock) {
  return backup_korvel_dir(root, console::process_output(), clock);
}

}  // namespace korvel::utils
