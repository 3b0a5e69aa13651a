#pragma once
// A table-driven command-line parser: commands and their arguments are declared as data, and the
// parser derives usage lines, help pages and parse errors from those declarations.
//
// One top-level command holds sub-commands (one level deep). Arguments marked `global` on the top
// level are accepted before and after the sub-command name. Every command gets an automatic
// `-h`/`--help`; the top level gets `-V`/`--version` when it has a version, and an automatic `help`
// sub-command. Option values come as the next argument, after "=" (long form) or attached (short
// form); a next argument that begins with "-" is never taken as a value, except "-" itself.
// Everything after "--" is positional. Only text lists and counts may occur more than once.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvel::cli::arg_parser {

enum class ArgKind {
  Text,          // one value
  OptionalText,  // one value, or absent
  TextList,      // every occurrence's value, in order
  Flag,          // present or not; takes no value
  Count,         // number of occurrences; takes no value
  Port,          // 0..65535
  Size,          // unsigned decimal (std::size_t)
  OptionalSize,  // a size, or absent
  Integer,       // signed 64-bit decimal
};

// Every member has an initialiser so that tables may name only the members they need.
struct ArgDef {
  std::string_view id{};          // unique within a sub-command together with the globals
  char short_name = '\0';         // '\0': no short form
  std::string_view long_name{};   // empty for a positional
  std::string_view value_name{};  // shown as <VALUE>; unused by flags and counts
  ArgKind kind = ArgKind::Flag;
  std::optional<std::string_view> default_value{};  // used when absent, shown in the help
  std::string_view help{};
  bool required = false;
  bool positional = false;
  bool global = false;  // top level only: also accepted after the sub-command name
};

struct CommandDef {
  std::string_view name{};
  std::string_view version{};     // top level only; empty: no -V/--version
  std::string_view about{};       // shown by -h
  std::string_view long_about{};  // shown by --help and the help sub-command; empty: the about
  std::vector<ArgDef> args{};     // in help order; positionals are filled in this order
  std::vector<CommandDef> subcommands{};
};

constexpr char kNoShort = '\0';

// An option that takes a value. A text without a default must be given; every other kind is
// optional or falls back to its default.
ArgDef option(std::string_view id, char short_name, std::string_view long_name,
              std::string_view value_name, ArgKind kind, std::string_view help,
              std::optional<std::string_view> default_value = std::nullopt);
// A flag: present or not.
ArgDef flag(std::string_view id, char short_name, std::string_view long_name,
            std::string_view help);
// A positional argument, required when it is a text.
ArgDef positional(std::string_view id, std::string_view value_name, ArgKind kind,
                  std::string_view help);

// An error found while turning matches into typed values (a missing value, an unknown id).
class ConversionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a successful parse found. Refers to the definitions it was parsed against, which must
// outlive it. The typed accessors apply the declared defaults and throw ConversionError when an
// id is unknown or a value is missing (the parser has already checked every given value).
class Matches {
 public:
  using Values = std::map<std::string, std::vector<std::string>, std::less<>>;
  using Occurrences = std::map<std::string, std::size_t, std::less<>>;

  Matches(const CommandDef& top, std::size_t subcommand_index, Values values,
          Occurrences occurrences);

  std::size_t subcommand_index() const { return subcommand_index_; }
  const CommandDef& subcommand() const { return top_->subcommands[subcommand_index_]; }

  std::optional<std::string> optional_text(std::string_view id) const;
  std::string text(std::string_view id) const;
  std::vector<std::string> text_list(std::string_view id) const;
  bool flag(std::string_view id) const;
  std::size_t count(std::string_view id) const;
  std::uint16_t port(std::string_view id) const;
  std::size_t size(std::string_view id) const;
  std::optional<std::size_t> optional_size(std::string_view id) const;
  std::int64_t integer(std::string_view id) const;

 private:
  const ArgDef& find(std::string_view id) const;

  const CommandDef* top_;
  std::size_t subcommand_index_;
  Values values_;            // by id, in command-line order
  Occurrences occurrences_;  // by id
};

// The parse ended without a command to run: help, version or a parse error.
struct Exit {
  int exit_code = 0;  // 0 for help and version, 2 for an error or an empty command line
  std::string out;
  std::string err;
};

// Parses `args` (without the program) against `top`. `usage_name` names the program in usage lines
// and messages. An empty `args` yields the top-level help on `err` with exit code 2.
std::variant<Matches, Exit> parse(const CommandDef& top, std::string_view usage_name,
                                  std::span<const std::string> args);

// The file name of the program as invoked ("/usr/bin/ai-korvel" -> "ai-korvel"); `fallback` when
// there is none.
std::string usage_name_of(std::string_view program, std::string_view fallback);

// The help page of `top` (`sub` null) or of one of its sub-commands; `long_form` as for --help.
std::string render_help(const CommandDef& top, const CommandDef* sub, std::string_view usage_name,
                        bool long_form);
// The block written to standard error for a parse error about `top` (`sub` null) or `sub`.
std::string render_error(const CommandDef& top, const CommandDef* sub, std::string_view usage_name,
                         std::string_view message);

}  // namespace korvel::cli::arg_parser
