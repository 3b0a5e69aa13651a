#pragma once
// Whole-text writes to standard output and standard error.
//
// Each call writes its text at once under a process-wide lock and flushes it, so lines from
// different threads never interleave. A failed write to standard output (for example a pipe
// closed by the reader) is a broken invariant and ends the process; a failed write to standard
// error is ignored.

#include <string_view>

namespace korvel::console {

void out(std::string_view text);
// Like out, but a failed write throws ContextError with the OS error instead of ending the
// process (for loops whose output is their job, such as the standard-output MCP server).
void out_or_throw(std::string_view text);
void err(std::string_view text);

}  // namespace korvel::console
