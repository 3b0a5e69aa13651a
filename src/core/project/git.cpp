#include "core/project/git.hpp"

#include <git2.h>

#include <memory>
#include <string>

#include "base/error.hpp"
#include "base/text.hpp"

namespace korvel::git {

namespace {

struct RepositoryFree {
  void operator()(git_repository* repo) const { git_repository_free(repo); }
};
struct ReferenceFree {
  void operator()(git_reference* ref) const { git_reference_free(ref); }
};
struct CommitFree {
  void operator()(git_commit* commit) const { git_commit_free(commit); }
};
using Repository = std::unique_ptr<git_repository, RepositoryFree>;
using Reference = std::unique_ptr<git_reference, ReferenceFree>;
using Commit = std::unique_ptr<git_commit, CommitFree>;

// libgit2 stays initialised for the life of the process.
void ensure_initialised() {
  static const int count = git_libgit2_init();
  if (count < 0) throw ContextError("libgit2 could not be initialised");
}

// The error libgit2 recorded on this thread for a failed call.
[[noreturn]] void throw_last_error(int code) {
  const git_error* error = git_error_last();
  if (error != nullptr && error->message != nullptr && *error->message != '\0') {
    throw ContextError(error->message);
  }
  throw ContextError("libgit2 error " + std::to_string(code));
}

void check(int code) {
  if (code < 0) throw_last_error(code);
}

Repository open_enclosing(const fs::path& path) {
  ensure_initialised();
  git_repository* repo = nullptr;
  check(git_repository_open_ext(&repo, path.c_str(), GIT_REPOSITORY_OPEN_CROSS_FS, nullptr));
  return Repository(repo);
}

Reference resolve_head(git_repository* repo) {
  git_reference* head = nullptr;
  check(git_repository_head(&head, repo));
  return Reference(head);
}

}  // namespace

std::string current_branch(const fs::path& path) {
  const Repository repo = open_enclosing(path);
  const Reference head = resolve_head(repo.get());
  const char* name = git_reference_shorthand(head.get());
  if (name == nullptr || !text::is_valid_utf8(name)) return "HEAD";
  return name;
}

std::string last_commit_message(const fs::path& path) {
  const Repository repo = open_enclosing(path);
  const Reference head = resolve_head(repo.get());
  const git_oid* target = git_reference_target(head.get());
  if (target == nullptr) throw ContextError("No HEAD target");
  git_commit* found = nullptr;
  check(git_commit_lookup(&found, repo.get(), target));
  const Commit commit(found);
  const char* summary = git_commit_summary(commit.get());
  if (summary == nullptr || *summary == '\0' || !text::is_valid_utf8(summary)) {
    return "(no message)";
  }
  return summary;
}

}  // namespace korvel::git
