#include "base/console.hpp"

#include <unistd.h>

#include <mutex>
#include <string>

#include "base/error.hpp"
#include "base/files.hpp"

namespace korvel::console {

namespace {

std::mutex g_lock;

class ProcessOutput final : public Output {
 public:
  void out(std::string_view text) override { console::out(text); }
  void err(std::string_view text) override { console::err(text); }
};

}  // namespace

void out_or_throw(std::string_view text) {
  std::lock_guard guard(g_lock);
  files::write_all(STDOUT_FILENO, text);
}

void out(std::string_view text) {
  try {
    out_or_throw(text);
  } catch (const ContextError& error) {
    fail_fast("failed printing to stdout: " + error.message());
  }
}

void err(std::string_view text) {
  std::lock_guard guard(g_lock);
  try {
    files::write_all(STDERR_FILENO, text);
  } catch (const ContextError&) {
    // Nothing is left to report a failing standard error to.
  }
}

Output& process_output() {
  static ProcessOutput output;
  return output;
}

void StringOutput::out(std::string_view text) {
  std::lock_guard guard(lock_);
  out_.append(text);
}

void StringOutput::err(std::string_view text) {
  std::lock_guard guard(lock_);
  err_.append(text);
}

std::string StringOutput::out_text() const {
  std::lock_guard guard(lock_);
  return out_;
}

std::string StringOutput::err_text() const {
  std::lock_guard guard(lock_);
  return err_;
}

}  // namespace korvel::console
