#pragma once
// The command line of ai-korvel: the parsed record, and the parser that fills it.
//
// The sub-commands are the rows of cli/commands/registry.cpp; each row's record holds its
// arguments, named by their ids (`export_` and `long_` because `export` and `long` are C++
// keywords). `parse_command_line` applies the grammar's rules: every option at most once except
// `--include` and `-v`; flags take no value; `-V`/`--version` only at the top; an automatic
// `-h`/`--help` everywhere and a `help` sub-command; value kinds port (0..65535), size
// (unsigned decimal) and integer (signed 64-bit).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"

namespace korvel::cli {

struct Cli {
  std::uint8_t verbose = 0;  // count of -v/--verbose, saturating at 255
  CliCommand command;
};

// The outcome of parsing: either a command to run, or texts to print and an exit code.
struct ParseResult {
  std::optional<Cli> cli;  // present when a sub-command is to run
  int exit_code = 0;       // otherwise: 0 for help and version, 2 for a parse error
  std::string out;         // for standard output (help, version)
  std::string err;         // for standard error (parse errors; the help on an empty line)
};

// `args[0]` is the program as invoked; its file name is the usage name.
ParseResult parse_command_line(const std::vector<std::string>& args);

// Server modes, and commands whose standard output is data only (`context -e -`), log to
// standard error.
bool logs_to_stderr(const CliCommand& command);

}  // namespace korvel::cli
