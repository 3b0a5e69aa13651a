#pragma once
// `search` runs full-text queries over the local index of the current project: one query from
// the command line, or an interactive shell reading one query per line.

#include <cstddef>
#include <optional>
#include <string>

#include "base/console.hpp"
#include "cli/command.hpp"

namespace korvel::cli::commands {

struct Search {
  std::optional<std::string> query;
  bool global = false;  // accepted and ignored: only the current project is searched
  std::size_t limit = 20;
  bool interactive = false;
};

// Where the shell reads its lines from.
class LineSource {
 public:
  virtual ~LineSource() = default;
  // The next line as raw bytes, its line feed included when it has one; none at the end of the
  // input or on a read error.
  virtual std::optional<std::string> next_line() = 0;
};

// The lines of file descriptor 0, read as they come (a blocking read each time more is needed).
class StdinLineSource final : public LineSource {
 public:
  std::optional<std::string> next_line() override;

 private:
  std::string buffer_;
  bool ended_ = false;
};

// The arm, with the shell's input given.
void run_search(const Search& args, console::Output& out, const Env& env, LineSource& input);

CommandRow search_row();

}  // namespace korvel::cli::commands
