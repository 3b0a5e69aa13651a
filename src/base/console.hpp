#pragma once
// Whole-text writes to standard output and standard error, and the output pair that commands
// and printers write through.
//
// Each write goes out at once under a process-wide lock and is flushed, so lines from different
// threads never interleave. A write to a standard output whose reader has gone (a closed pipe, as
// in `ai-korvel search fn | head -1`) ends the process quietly, killed by SIGPIPE as git and the
// core utilities are (exit status 141 in a shell); any other failed write to standard output is
// a broken invariant and ends the process. A failed write to standard error is ignored.

#include <mutex>
#include <string>
#include <string_view>

namespace korvel::console {

void out(std::string_view text);
// Like out, but a failed write throws ContextError with the OS error instead of ending the
// process (for loops whose output is their job, such as the standard-output MCP server).
void out_or_throw(std::string_view text);
void err(std::string_view text);

// Where a command's texts go: an output stream and an error stream. Each call hands over one
// whole text; implementations keep each call's text together. Any thread.
class Output {
 public:
  virtual ~Output() = default;
  virtual void out(std::string_view text) = 0;
  virtual void err(std::string_view text) = 0;
};

// The process's standard output and standard error, with the semantics of console::out and
// console::err. Lives as long as the process.
Output& process_output();

// The process's standard output and standard error, except that a failed write to standard output
// throws ContextError with the OS error instead of ending the process (for loops whose output is
// their job, such as the standard-output MCP server). Lives as long as the process.
Output& throwing_process_output();

// Keeps both streams as text, for tests and for callers that post-process what a printer says.
class StringOutput final : public Output {
 public:
  void out(std::string_view text) override;
  void err(std::string_view text) override;
  std::string out_text() const;
  std::string err_text() const;

 private:
  mutable std::mutex lock_;
  std::string out_;
  std::string err_;
};

}  // namespace korvel::console
