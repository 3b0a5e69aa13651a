#pragma once
// Whole-text writes to standard output and standard error, and the output pair that commands
// and printers write through.
//
// Each write goes out at once under a process-wide lock and is flushed, so lines from different
// threads never interleave. A write to a standard output whose reader has gone (a closed pipe, as
// in `ai-korvel search fn | head -1`) ends the process quietly, killed by SIGPIPE as git and the
// core utilities are (exit status 141 in a shell); any other failed write to standard output (a
// full disk, a closed or read-only descriptor) ends the process with one line on standard error
// naming the error, "failed writing to standard output: No space left on device", and exit
// status 1. A failed write to standard error is ignored.

#include <mutex>
#include <string>
#include <string_view>

namespace korvel::console {

void out(std::string_view text);
// Like out, except that a reader of standard output that has gone (a closed pipe) throws
// StdoutClosed instead of ending the process, for loops whose output is their job, such as the
// standard-output MCP server, which then end quietly. Any other failure ends the process as out
// does.
void out_or_throw(std::string_view text);
void err(std::string_view text);

// What out_or_throw throws when the reader of standard output has gone (a closed pipe): the
// caller's work has no one left to answer, which is an end rather than an error.
struct StdoutClosed {};

// Makes sure the descriptors 0, 1 and 2 are open before anything else opens a file: a closed one
// gets /dev/null opened read-only in its place, so that no file, socket or database the process
// opens later can take the number of a standard stream (and receive its output), while writes
// to a closed standard output still fail (EBADF) and are reported. Call first thing in main.
void occupy_closed_standard_streams() noexcept;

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

// The process's standard output and standard error, except that standard output is written with
// out_or_throw (a reader that has gone throws StdoutClosed). Lives as long as the process.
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
