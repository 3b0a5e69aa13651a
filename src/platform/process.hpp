#pragma once
// Facts about processes: the running executable's path and whether a process id is alive.

#include <filesystem>
#include <optional>

namespace korvel::platform {

// Full path of the running executable (from /proc/self/exe); none when it cannot be read.
std::optional<std::filesystem::path> current_exe();

// True when a process with this id exists (kill(pid, 0) succeeds or fails with EPERM).
bool process_alive(long pid);

}  // namespace korvel::platform
