#pragma once
// Facts about processes (the running executable's path, whether a process id is alive) and the
// one way the system starts another program: an argument vector, never a shell.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvel::platform {

// Full path of the running executable (from /proc/self/exe); none when it cannot be read.
std::optional<std::filesystem::path> current_exe();

// True when a process with this id exists (kill(pid, 0) succeeds or fails with EPERM).
bool process_alive(long pid);

struct RunOptions {
  std::filesystem::path cwd;                          // empty: the current folder
  std::optional<std::vector<std::string>> env;        // "NAME=value" entries; none: inherited
  std::string input;                                  // written to standard input, then closed
  std::optional<std::chrono::milliseconds> time_out;  // none: wait for as long as it runs
};

struct RunResult {
  int exit_code = -1;  // the exit status; -1 when the program was ended by a signal
  int signal = 0;      // the signal that ended it, or 0
  bool timed_out = false;
  std::string out;
  std::string err;
  bool succeeded() const { return exit_code == 0 && !timed_out; }
};

// Runs `argv` (argv[0] found on PATH unless it contains a "/") in its own process group with
// the signal defaults restored, feeds `options.input`, and captures both output streams until
// it exits. When the time-out passes, the whole process group is killed (SIGKILL) and the result
// says `timed_out` with whatever output arrived; that holds too for a program that closed its
// outputs and keeps running. Safe in a process that does not ignore SIGPIPE: while it runs,
// SIGPIPE is blocked on the calling thread, and input the program does not read is dropped.
// Throws ContextError when the program cannot be started ("Failed to start {program}: {os error}").
// Any thread; blocks until the program has exited or was killed.
RunResult run_process(const std::vector<std::string>& argv, const RunOptions& options = {});

// Starts `argv` (found as run_process finds it) and returns at once, for programs that hand work
// on and may outlive this process (xdg-open starting a browser). Its standard streams are
// /dev/null, it inherits no other descriptor of this process, gets the signal defaults with an
// empty mask and a process group of its own; a background thread reaps it when it exits.
// Throws ContextError when the program cannot be started ("Failed to start {program}: {os error}").
void start_detached(const std::vector<std::string>& argv);

}  // namespace korvel::platform
