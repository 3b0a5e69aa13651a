#include "base/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "base/error.hpp"
#include "base/text.hpp"

namespace korvel::files {

namespace {

std::atomic<unsigned long> g_temp_counter{0};


}  // namespace

void write_all(int fd, std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ContextError::from_errno(errno);
    }
    written += static_cast<std::size_t>(n);
  }
}

Reader::Reader(const fs::path& path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw ContextError::from_errno(errno);
}

Reader::~Reader() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t Reader::read(char* buffer, std::size_t size) {
  while (true) {
    const ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw ContextError::from_errno(errno);
  }
}

std::string read(const fs::path& path) {
  Reader reader(path);
  std::string out;
  char buffer[64 * 1024];
  while (true) {
    const std::size_t n = reader.read(buffer, sizeof buffer);
    if (n == 0) break;
    out.append(buffer, n);
  }
  return out;
}

std::string read_utf8(const fs::path& path) {
  std::string bytes = read(path);
  if (!text::is_valid_utf8(bytes)) throw ContextError("stream did not contain valid UTF-8");
  return bytes;
}

std::string read_regular(const fs::path& path, std::size_t max_bytes, Links links) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (links == Links::refuse) flags |= O_NOFOLLOW;
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    const int error = errno;
    if (error == ELOOP && links == Links::refuse) throw ContextError("Is a symbolic link");
    throw ContextError::from_errno(error);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) throw ContextError::from_errno(errno);
  if (!S_ISREG(info.st_mode)) throw ContextError("Not a regular file");
  const auto too_large = [&] {
    return ContextError("File is larger than " + std::to_string(max_bytes) + " bytes");
  };
  if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) throw too_large();
  // A regular file never blocks; clearing O_NONBLOCK keeps reads plain on every file system.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::string out;
  out.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[64 * 1024];
  while (true) {
    const std::size_t room = max_bytes - out.size() + 1;
    const ssize_t n = ::read(fd, buffer, room < sizeof buffer ? room : sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ContextError::from_errno(errno);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > max_bytes) throw too_large();
  }
  return out;
}

std::string read_regular_utf8(const fs::path& path, std::size_t max_bytes, Links links) {
  std::string bytes = read_regular(path, max_bytes, links);
  if (!text::is_valid_utf8(bytes)) throw ContextError("stream did not contain valid UTF-8");
  return bytes;
}

void write(const fs::path& path, std::string_view bytes, unsigned mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw ContextError::from_errno(errno);
  try {
    write_all(fd, bytes);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throw ContextError::from_errno(errno);
}

fs::path unique_temp_path(const fs::path& target) {
  const unsigned long n = g_temp_counter.fetch_add(1);
  fs::path temp = target;
  temp += "." + std::to_string(::getpid()) + "." + std::to_string(n) + ".tmp";
  return temp;
}

void rename(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throw ContextError::from_errno(errno);
}

void write_atomic(const fs::path& target, std::string_view bytes, unsigned mode) {
  const fs::path temp = unique_temp_path(target);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    throw ContextError::from_errno(errno).context("Failed to write temporary file: " +
                                                  text::path_text(temp));
  }
  try {
    write_all(fd, bytes);
    if (::fsync(fd) != 0) throw ContextError::from_errno(errno);
  } catch (ContextError& error) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw std::move(error).context("Failed to write temporary file: " + text::path_text(temp));
  }
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    throw ContextError::from_errno(error).context("Failed to write temporary file: " +
                                                  text::path_text(temp));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    throw ContextError::from_errno(error).context("Failed to rename " + text::path_text(temp) +
                                                  " into place");
  }
}

FileLock::FileLock(const fs::path& lock_path) {
  fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throw ContextError::from_errno(errno);
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int error = errno;
    ::close(fd_);
    fd_ = -1;
    throw ContextError::from_errno(error);
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

}  // namespace korvel::files
