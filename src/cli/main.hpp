#pragma once
// Process start-up: builds the runtime, runs the front end and maps its outcome to the exit code.

namespace korvel::cli {

// Pins the allocator's mapping threshold at 1 MiB (before any thread starts), ignores SIGPIPE,
// builds the runtime, runs `run_cli` on the calling thread and returns the exit code: 0 on success,
// 1 after writing the error report to standard error, 2 for command-line parse errors (the parser
// writes its own message).
int main(int argc, char** argv);

}  // namespace korvel::cli
