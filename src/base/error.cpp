#include "base/error.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace korvel {

ContextError::ContextError(std::string message) { chain_.push_back(std::move(message)); }

std::string os_error_text(int error_number) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in `buffer`.
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

ContextError ContextError::from_errno(int error_number) {
  return ContextError(os_error_text(error_number));
}

ContextError ContextError::from_error_code(const std::error_code& code) {
  if (code.category() == std::system_category() || code.category() == std::generic_category()) {
    return from_errno(code.value());
  }
  return ContextError(code.message());
}

ContextError ContextError::from_exception(const std::exception& error) {
  if (const auto* context = dynamic_cast<const ContextError*>(&error)) return *context;
  if (const auto* fs = dynamic_cast<const std::filesystem::filesystem_error*>(&error)) {
    return from_error_code(fs->code());
  }
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
    return from_error_code(system->code());
  }
  return ContextError(error.what());
}

ContextError& ContextError::context(std::string message) & {
  chain_.insert(chain_.begin(), std::move(message));
  return *this;
}

ContextError&& ContextError::context(std::string message) && {
  chain_.insert(chain_.begin(), std::move(message));
  return std::move(*this);
}

namespace {

// Appends `text`, indenting every line after the first by `indent` spaces.
void append_indented(std::string& out, std::string_view text, std::size_t indent) {
  std::size_t start = 0;
  bool first = true;
  while (true) {
    const std::size_t end = text.find('\n', start);
    if (!first) out.append(indent, ' ');
    out.append(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    out.push_back('\n');
    start = end + 1;
    first = false;
  }
}

}  // namespace

std::string ContextError::report() const {
  std::string out = "Error: " + chain_.front();
  if (chain_.size() > 1) {
    out += "\n\nCaused by:";
    const bool numbered = chain_.size() > 2;
    for (std::size_t i = 1; i < chain_.size(); ++i) {
      out.push_back('\n');
      if (numbered) {
        std::string number = std::to_string(i - 1);
        out.append(number.size() < 5 ? 5 - number.size() : 0, ' ');
        out += number + ": ";
        append_indented(out, chain_[i], 7);
      } else {
        out += "    ";
        append_indented(out, chain_[i], 4);
      }
    }
  }
  out.push_back('\n');
  return out;
}

std::string ContextError::one_line() const {
  std::string out;
  for (const std::string& message : chain_) {
    if (!out.empty()) out += ": ";
    out += message;
  }
  return out;
}

std::string one_line(const std::exception& error) {
  return ContextError::from_exception(error).one_line();
}

void fail_fast(std::string_view condition) noexcept {
  char name[64] = "unnamed";
  pthread_getname_np(pthread_self(), name, sizeof name);
  std::string message = "\nthread '";
  message += name;
  message += "' hit a broken invariant: ";
  message += condition;
  message += "\nai-korvel stops now.\n";
  // write(2) directly: no buffered stream is flushed on the way out.
  std::size_t written = 0;
  while (written < message.size()) {
    const ssize_t n = ::write(STDERR_FILENO, message.data() + written, message.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  std::abort();
}

}  // namespace korvel
