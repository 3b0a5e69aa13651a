#pragma once
// The one error value of the system: an outermost message over a chain of causes.
//
// Fallible operations throw ContextError. Callers add context on the way up with
// `ContextError::context` (or `with_context`), and the command-line front end renders the
// whole chain once with `report`. Background steps catch it, log a warning and go on.

#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace korvel {

class ContextError : public std::exception {
 public:
  // An error made from a message alone: the message is outermost, no causes.
  explicit ContextError(std::string message);

  // The text of an operating-system error, as "No such file or directory (os error 2)".
  static ContextError from_errno(int error_number);
  static ContextError from_error_code(const std::error_code& code);
  // Any other exception: its what() text becomes the underlying message.
  static ContextError from_exception(const std::exception& error);

  // Adds a new outermost message; the previous outermost message becomes the first cause.
  ContextError& context(std::string message) &;
  ContextError&& context(std::string message) &&;

  const std::string& message() const { return chain_.front(); }
  // Outer to inner, the underlying error last; empty for an error made from a message.
  std::vector<std::string> causes() const { return {chain_.begin() + 1, chain_.end()}; }
  const std::vector<std::string>& chain() const { return chain_; }

  // The "Error: ..." block written to standard error when a command fails, ending with a line end.
  std::string report() const;
  // The whole chain on one line, outer first, joined with ": " (for warnings and status lines,
  // so the OS error behind a context message is shown too).
  std::string one_line() const;

  const char* what() const noexcept override { return chain_.front().c_str(); }

 private:
  std::vector<std::string> chain_;  // chain_[0] is the outermost message
};

// `error` on one line: a ContextError's whole chain, any other exception's what().
std::string one_line(const std::exception& error);

// The message of an OS error code in the system's form: "<description> (os error <n>)".
std::string os_error_text(int error_number);

// Runs `body`; any error escaping it is rethrown as a ContextError with `message` as its new
// outermost context. Non-ContextError exceptions become the underlying cause.
template <class Body>
decltype(auto) with_context(std::string message, Body&& body) {
  try {
    return std::forward<Body>(body)();
  } catch (ContextError& error) {
    throw std::move(error).context(std::move(message));
  } catch (const std::system_error& error) {
    throw ContextError::from_error_code(error.code()).context(std::move(message));
  } catch (const std::exception& error) {
    throw ContextError::from_exception(error).context(std::move(message));
  }
}

// A broken internal invariant: writes a message naming the thread and the condition to standard
// error and aborts the process at once (no clean-up, no flushing of other output).
[[noreturn]] void fail_fast(std::string_view condition) noexcept;

}  // namespace korvel
