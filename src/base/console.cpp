#include "base/console.hpp"

#include <unistd.h>

#include <mutex>
#include <string>

#include "base/error.hpp"
#include "base/files.hpp"

namespace korvel::console {

namespace {

std::mutex g_lock;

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

}  // namespace korvel::console
