#pragma once
// Read-only access to the git repository that encloses a path, over libgit2: the current branch
// and the summary of the HEAD commit. Safe to call from any thread.
// libgit2 is loaded by the first call, not at process start. When it cannot be loaded, every
// helper throws ContextError "libgit2 is unavailable: {reason}" (the reason is logged once at
// debug level), as for any other libgit2 failure.

#include <filesystem>
#include <string>

namespace korvel::git {

namespace fs = std::filesystem;

// The short name of the reference HEAD resolves to in the repository enclosing `path` (searched
// upward, across file-system boundaries): the branch name, or "HEAD" when HEAD is detached or
// the name is not valid UTF-8.
// Throws ContextError with libgit2's message when no repository encloses `path` or HEAD cannot
// be resolved (a repository without commits).
std::string current_branch(const fs::path& path);

// The summary (first paragraph) of the commit HEAD points at, or "(no message)" when it is empty
// or not valid UTF-8.
// Throws ContextError: libgit2's message as for current_branch or for the commit lookup, or
// "No HEAD target" when HEAD holds no object id.
std::string last_commit_message(const fs::path& path);

namespace detail {

// Why the shared library `library` cannot serve the helpers as libgit2 (it cannot be loaded, a
// function the helpers call is missing, or its initialisation failed), or empty when it can.
// The helpers themselves load the soname of the installed <git2.h> ("libgit2.so.1.5" with
// libgit2 1.5) once per process.
std::string library_problem(const char* library);

}  // namespace detail

}  // namespace korvel::git
