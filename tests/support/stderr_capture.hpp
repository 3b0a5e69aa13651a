#pragma once
// Standard error of the whole process pointed at a file, for texts written straight to fd 2.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/scratch.hpp"

namespace korvel::testing {

// Points standard error at `file` for its lifetime; `text()` ends the capture and returns what
// was written. Captures every thread's writes: use one at a time.
class StderrCapture {
 public:
  explicit StderrCapture(const std::filesystem::path& file) : file_(file) {
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string text() {
    restore();
    return read_file(file_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::filesystem::path file_;
  int saved_ = -1;
};

}  // namespace korvel::testing
