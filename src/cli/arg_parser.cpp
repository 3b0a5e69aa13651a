/*
 * Parses command-line arguments against CommandDef and ArgDef tables, and renders usage lines,
 * help pages and error blocks from those same tables. A Parser reads the tokens once and sends
 * each one to long_option, short_cluster or positional. The first positional before any
 * sub-command selects the sub-command; record checks repeats, validates numeric values and
 * collects values and counts by id. Help, version and errors end the parse by throwing Stop, which
 * run turns into an Exit; otherwise the collected maps go into a Matches, whose typed accessors
 * look up the definition, apply defaults and parse the text again with the same parse_decimal and
 * parse_port.
 */
#include "cli/arg_parser.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <type_traits>
#include <utility>

#include "base/text.hpp"

namespace korvel::cli::arg_parser {

namespace {

// positional() tests for this name before it searches the declared sub-commands, so a declared
// sub-command with this name could never be selected.
constexpr std::string_view kHelpSubcommand = "help";
constexpr std::string_view kHelpSubcommandAbout =
    "Print this message or the help of the given subcommand(s)";

// Flags and counts only add to the occurrence count; every other kind consumes a value, either
// attached to the option or taken from the next argument.
bool takes_value(const ArgDef& arg) {
  return arg.kind != ArgKind::Flag && arg.kind != ArgKind::Count;
}
// record() rejects a second occurrence of any argument that is not one of these two kinds.
bool repeatable(const ArgDef& arg) {
  return arg.kind == ArgKind::TextList || arg.kind == ArgKind::Count;
}

// ---- values ----

// Strict decimal: digits only, a leading "-" for signed types; no "+", no spaces.
template <class T>
std::string parse_decimal(std::string_view text, T& out) {
  if (text.empty()) return "cannot parse integer from empty string";
  // A '-' is stripped only for signed T, so "-1" given as a size fails the digit check below
  // instead of wrapping around.
  const bool negative = std::is_signed_v<T> && text.front() == '-';
  const std::string_view digits = negative ? text.substr(1) : text;
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return "invalid digit found in string";
  }
  // from_chars gets the whole text, including any '-', so the range error can be told apart from a
  // bad digit; e.g. 20 nines as std::int64_t gives "number too large".
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (error == std::errc::result_out_of_range) {
    return negative ? "number too small to fit in target type"
                    : "number too large to fit in target type";
  }
  if (error != std::errc() || end != text.data() + text.size()) {
    return "invalid digit found in string";
  }
  return {};
}

// Parsing into int64 first means "70000" and "-1" both produce "N is not in 0..=65535" naming the
// value, instead of a generic overflow or digit message.
std::string parse_port(std::string_view text, std::uint16_t& out) {
  std::int64_t wide = 0;
  if (std::string error = parse_decimal(text, wide); !error.empty()) return error;
  if (wide < 0 || wide > std::numeric_limits<std::uint16_t>::max()) {
    return std::to_string(wide) + " is not in 0..=65535";
  }
  out = static_cast<std::uint16_t>(wide);
  return {};
}

// Why `text` is not a value of `kind`; empty when it is one.
std::string value_error(ArgKind kind, std::string_view text) {
  // Only the numeric kinds are checked here; every text kind and every flag accepts any text. The
  // parsed number is thrown away, because Matches parses the text again when it is read.
  switch (kind) {
    case ArgKind::Port: {
      std::uint16_t port = 0;
      return parse_port(text, port);
    }
    case ArgKind::Size:
    case ArgKind::OptionalSize: {
      std::size_t size = 0;
      return parse_decimal(text, size);
    }
    case ArgKind::Integer: {
      std::int64_t integer = 0;
      return parse_decimal(text, integer);
    }
    default:
      return {};
  }
}

// ---- rendering ----

// How an argument is named in messages: "--limit <LIMIT>", "--bridge", "<PATH>".
std::string display(const ArgDef& arg) {
  if (arg.positional) {
    return "<" + std::string(arg.value_name) + ">" + (repeatable(arg) ? "..." : "");
  }
  // With no long name, the short form "-l" is used instead.
  std::string name =
      arg.long_name.empty() ? std::string{'-', arg.short_name} : "--" + std::string(arg.long_name);
  if (takes_value(arg)) name += " <" + std::string(arg.value_name) + ">";
  return name;
}

// How a positional is shown in usage lines and the help: "<PATH>" required, "[QUERY]" not.
std::string positional_text(const ArgDef& arg) {
  const std::string name(arg.value_name);
  return (arg.required ? "<" + name + ">" : "[" + name + "]") + (repeatable(arg) ? "..." : "");
}

// The left column of an option row: "-l, --limit <LIMIT>", "    --include <ALIAS>...".
std::string option_text(const ArgDef& arg) {
  std::string left;
  // Rows without a short form are indented by four spaces, the width of "-l, ", so that every long
  // name starts in the same column.
  if (arg.short_name != '\0') {
    left = std::string{'-', arg.short_name};
    if (!arg.long_name.empty()) left += ", ";
  } else {
    left = "    ";
  }
  if (!arg.long_name.empty()) left += "--" + std::string(arg.long_name);
  if (takes_value(arg)) left += " <" + std::string(arg.value_name) + ">";
  if (repeatable(arg)) left += "...";
  return left;
}

std::string help_text(const ArgDef& arg) {
  std::string help(arg.help);
  if (arg.default_value) help += " [default: " + std::string(*arg.default_value) + "]";
  return help;
}

using Rows = std::vector<std::pair<std::string, std::string>>;

// Two-space indent, the left column padded to the widest entry, two spaces, the right column.
std::string section(std::string_view heading, const Rows& rows) {
  std::size_t width = 0;
  // display_width is used instead of byte length, so rows that contain multi-byte characters still
  // line up.
  for (const auto& row : rows) width = std::max(width, text::display_width(row.first));
  std::string out = "\n" + std::string(heading) + ":\n";
  for (const auto& [left, right] : rows) {
    out += "  ";
    // A row with no right column is printed without padding, which avoids trailing spaces.
    out += right.empty() ? left : text::pad_right(left, width) + "  " + right;
    out += '\n';
  }
  return out;
}

// Top level: "prog [OPTIONS] <COMMAND>". For a sub-command, "[OPTIONS]" also counts the optional
// globals, then required options follow by name and positionals in declaration order, e.g. "prog
// get [OPTIONS] --limit <LIMIT> [QUERY]".
std::string usage_line(const CommandDef& top, const CommandDef* sub, std::string_view usage_name) {
  const auto optional_option = [](const ArgDef& arg) { return !arg.positional && !arg.required; };
  std::string line(usage_name);
  if (sub == nullptr) {
    if (std::any_of(top.args.begin(), top.args.end(), optional_option)) line += " [OPTIONS]";
    if (!top.subcommands.empty()) line += " <COMMAND>";
    return line;
  }
  line += " " + std::string(sub->name);
  const bool options = std::any_of(sub->args.begin(), sub->args.end(), optional_option) ||
                       std::any_of(top.args.begin(), top.args.end(), [&](const ArgDef& arg) {
                         return arg.global && optional_option(arg);
                       });
  if (options) line += " [OPTIONS]";
  for (const ArgDef& arg : sub->args) {
    if (!arg.positional && arg.required) line += " " + display(arg);
  }
  for (const ArgDef& arg : sub->args) {
    if (arg.positional) line += " " + positional_text(arg);
  }
  return line;
}

// The help sub-command has no CommandDef, so its usage line and page are built by hand here.
std::string help_subcommand_usage(std::string_view usage_name) {
  return std::string(usage_name) + " help [COMMAND]...";
}

std::string help_subcommand_page(std::string_view usage_name) {
  return std::string(kHelpSubcommandAbout) + "\n\nUsage: " + help_subcommand_usage(usage_name) +
         "\n" + section("Arguments", {{"[COMMAND]...", "Print help for the subcommand(s)"}});
}

std::string error_block(std::string_view message, std::string_view usage) {
  return "error: " + std::string(message) + "\n\nUsage: " + std::string(usage) +
         "\n\nFor more information, try '--help'.\n";
}

// ---- parsing ----

class Parser {
 public:
  // Keeps references only, so `top` and the strings behind `args` must outlive run().
  Parser(const CommandDef& top, std::string_view usage_name, std::span<const std::string> args)
      : top_(top), usage_name_(usage_name), args_(args) {}

  // Stop lets the [[noreturn]] helpers end the parse from deep inside any handler; every other
  // exception propagates.
  std::variant<Matches, Exit> run() {
    try {
      return parse_all();
    } catch (Stop& stop) {
      return std::move(stop.exit);
    }
  }

 private:
  // Ends the parse early with texts to print (help, version, an error).
  struct Stop {
    Exit exit;
  };

  Matches parse_all() {
    // An empty command line prints the short top-level help on the error stream and exits with
    // code 2.
    if (args_.empty()) throw Stop{{2, "", render_help(top_, nullptr, usage_name_, false)}};
    bool only_positionals = false;
    while (next_ < args_.size()) {
      const std::string& token = args_[next_++];
      if (only_positionals) {
        positional(token);
      } else if (token == "--") {
        only_positionals = true;
      } else if (token.starts_with("--")) {
        long_option(std::string_view(token).substr(2));
      } else if (token.size() > 1 && token.front() == '-') {
        short_cluster(std::string_view(token).substr(1));
      } else {
        positional(token);
      }
    }
    if (sub_ == nullptr) fail(requires_subcommand());
    std::string missing;
    for (const ArgDef& arg : sub_->args) {
      // Indexing the map inserts a zero entry for an absent id; count() reads that back as 0, the
      // same as a missing key.
      if (arg.required && occurrences_[std::string(arg.id)] == 0) missing += "\n  " + display(arg);
    }
    if (!missing.empty()) fail("the following required arguments were not provided:" + missing);
    return Matches(top_, sub_index_, std::move(values_), std::move(occurrences_));
  }

  [[noreturn]] void fail(std::string_view message) const {
    throw Stop{{2, "", render_error(top_, sub_, usage_name_, message)}};
  }
  [[noreturn]] void show_help(bool long_form) const {
    throw Stop{{0, render_help(top_, sub_, usage_name_, long_form), ""}};
  }
  [[noreturn]] void show_version() const {
    throw Stop{{0, std::string(top_.name) + " " + std::string(top_.version) + "\n", ""}};
  }
  [[noreturn]] void unexpected_value(std::string_view value, std::string_view arg) const {
    fail("unexpected value '" + text::lossy(value) + "' for '" + std::string(arg) +
         "' found; no more were expected");
  }

  // -V/--version are recognised only before a sub-command is chosen and only when a version is
  // declared; after that they are looked up as ordinary options.
  bool version_available() const { return sub_ == nullptr && !top_.version.empty(); }

  std::string requires_subcommand() const {
    std::string names;
    // Each name is followed by ", ", so the reserved help name closes the list.
    for (const CommandDef& sub : top_.subcommands) names += std::string(sub.name) + ", ";
    return "'" + std::string(usage_name_) + "' requires a subcommand but one was not provided\n" +
           "  [subcommands: " + names + std::string(kHelpSubcommand) + "]";
  }

  void long_option(std::string_view body) {
    // "--limit=5" gives name "limit" and attached value "5"; "--limit=" attaches an empty string,
    // which is recorded as-is instead of taking the next argument.
    const std::size_t equals = body.find('=');
    const std::string_view name = body.substr(0, equals);
    std::optional<std::string> attached;
    if (equals != std::string_view::npos) attached = std::string(body.substr(equals + 1));
    // --help is matched before any lookup, so a declared long name "help" is unreachable; it shows
    // the long form of the help for the command chosen so far.
    if (name == "help") {
      if (attached) unexpected_value(*attached, "--help");
      show_help(true);
    }
    if (name == "version" && version_available()) {
      if (attached) unexpected_value(*attached, "--version");
      show_version();
    }
    const ArgDef* arg =
        find([&](const ArgDef& a) { return !a.long_name.empty() && a.long_name == name; });
    if (arg == nullptr) fail("unexpected argument '--" + text::lossy(name) + "' found");
    if (takes_value(*arg)) {
      record(*arg, attached ? std::move(attached) : take_value(*arg));
    } else {
      // A flag written as "--bridge=x" is rejected instead of having its value ignored.
      if (attached) unexpected_value(*attached, display(*arg));
      record(*arg, std::nullopt);
    }
  }

  // "-gi", "-l5", "-l=5", "-ofile": flags until the first option that takes a value, which
  // takes the rest of the cluster (or, when nothing is left, the next argument).
  void short_cluster(std::string_view body) {
    for (std::size_t pos = 0; pos < body.size(); ++pos) {
      const char letter = body[pos];
      // For a non-ASCII byte, the whole UTF-8 sequence is quoted so the message shows the full
      // character; the max keeps at least one byte if the length comes back as 0.
      if (static_cast<unsigned char>(letter) >= 0x80) {
        const std::size_t length = std::max<std::size_t>(1, text::utf8_sequence_length(body, pos));
        fail("unexpected argument '-" + text::lossy(body.substr(pos, length)) + "' found");
      }
      // -h shows the short form of the help, unlike --help.
      if (letter == 'h') show_help(false);
      if (letter == 'V' && version_available()) show_version();
      const ArgDef* arg = find([&](const ArgDef& a) { return a.short_name == letter; });
      if (arg == nullptr)
        fail("unexpected argument '-" + text::lossy(std::string{letter}) + "' found");
      const std::string_view rest = body.substr(pos + 1);
      if (takes_value(*arg)) {
        // "-l=5" drops the '='; "-l5" keeps the whole rest; a bare "-l" takes the next argument.
        if (rest.starts_with('=')) {
          record(*arg, std::string(rest.substr(1)));
        } else {
          record(*arg, rest.empty() ? take_value(*arg) : std::string(rest));
        }
        // An option that takes a value consumes the rest of the cluster, so no further letters are
        // read as flags.
        return;
      }
      // "-g=x" on a flag is an error instead of being read as the flags '=' and 'x'.
      if (rest.starts_with('=')) unexpected_value(rest.substr(1), display(*arg));
      record(*arg, std::nullopt);
    }
  }

  void positional(const std::string& token) {
    if (sub_ != nullptr) {
      // Positionals are filled in declaration order: the first one not yet given, or a repeatable
      // one, which then takes every later positional.
      const auto it = std::find_if(sub_->args.begin(), sub_->args.end(), [&](const ArgDef& arg) {
        return arg.positional && (repeatable(arg) || occurrences_[std::string(arg.id)] == 0);
      });
      if (it == sub_->args.end()) fail("unexpected argument '" + text::lossy(token) + "' found");
      record(*it, token);
      return;
    }
    // help_subcommand never returns; it reads the rest of the arguments itself.
    if (token == kHelpSubcommand) help_subcommand();
    const auto it = std::find_if(top_.subcommands.begin(), top_.subcommands.end(),
                                 [&](const CommandDef& sub) { return sub.name == token; });
    if (it == top_.subcommands.end()) fail("unrecognized subcommand '" + text::lossy(token) + "'");
    sub_ = &*it;
    // The index is what Matches keeps to find the sub-command again.
    sub_index_ = static_cast<std::size_t>(it - top_.subcommands.begin());
  }

  // `help`: the top level's help, or the help of the one sub-command named after it. Asked for
  // its own help (`-h` or `--help` anywhere after it), `help` prints its page, as every other
  // sub-command does.
  [[noreturn]] void help_subcommand() {
    // Every argument after "help" is read here; the main loop never resumes.
    const std::span<const std::string> names = args_.subspan(next_);
    for (const std::string& name : names) {
      // -h or --help anywhere after "help" takes priority over every other check below.
      if (name == "-h" || name == "--help") throw Stop{{0, help_subcommand_page(usage_name_), ""}};
    }
    for (const std::string& name : names) {
      // Any other token starting with '-' is an error reported against the usage line of help
      // itself; a lone "-" passes here and then fails as an unknown sub-command name.
      if (name.size() > 1 && name.front() == '-') {
        throw Stop{{2, "",
                    error_block("unexpected argument '" + text::lossy(name) + "' found",
                                help_subcommand_usage(usage_name_))}};
      }
    }
    // "prog help" alone prints the long form of the top-level help.
    if (names.empty()) show_help(true);
    if (names.front() == kHelpSubcommand) {
      if (names.size() > 1) {
        throw Stop{{2, "",
                    error_block("unrecognized subcommand '" + text::lossy(names[1]) + "'",
                                help_subcommand_usage(usage_name_))}};
      }
      throw Stop{{0, help_subcommand_page(usage_name_), ""}};
    }
    const auto it = std::find_if(top_.subcommands.begin(), top_.subcommands.end(),
                                 [&](const CommandDef& sub) { return sub.name == names.front(); });
    if (it == top_.subcommands.end()) {
      fail("unrecognized subcommand '" + text::lossy(names.front()) + "'");
    }
    // Setting sub_ makes both show_help and fail render for that sub-command; e.g. "prog help get
    // extra" fails with get's usage line.
    sub_ = &*it;
    if (names.size() > 1) fail("unrecognized subcommand '" + text::lossy(names[1]) + "'");
    show_help(true);
  }

  // The current command's own options first, then the top level's globals; before the
  // sub-command name, every option of the top level.
  template <class Predicate>
  const ArgDef* find(Predicate matches) const {
    // Positionals are never matched by name; globals_only limits the search to the top level's
    // global options.
    const auto search = [&](const CommandDef& command, bool globals_only) -> const ArgDef* {
      for (const ArgDef& arg : command.args) {
        if (!arg.positional && (!globals_only || arg.global) && matches(arg)) return &arg;
      }
      return nullptr;
    };
    // Before the sub-command name every top-level option matches, global or not; afterwards the
    // sub-command's own option wins over a global with the same name.
    if (sub_ == nullptr) return search(top_, false);
    if (const ArgDef* own = search(*sub_, false)) return own;
    return search(top_, true);
  }

  // The next argument as the value of `arg`; one that looks like an option is not taken.
  std::string take_value(const ArgDef& arg) {
    // "-" is accepted as a value, but any other argument starting with '-' is not, so "--offset
    // -5" fails even for an Integer option; write "--offset=-5" instead. next_ moves only when the
    // value is taken.
    if (next_ < args_.size() && (args_[next_] == "-" || !args_[next_].starts_with('-'))) {
      return args_[next_++];
    }
    fail("a value is required for '" + display(arg) + "' but none was supplied");
  }

  void record(const ArgDef& arg, std::optional<std::string> value) {
    // The reference stays valid while values_ is changed, because it points into the separate
    // occurrences_ map.
    std::size_t& seen = occurrences_[std::string(arg.id)];
    if (seen > 0 && !repeatable(arg)) {
      fail("the argument '" + display(arg) + "' cannot be used multiple times");
    }
    if (value) {
      // Values are checked as they are recorded, so the typed accessors later fail only on unknown
      // ids, missing values or bad defaults.
      if (const std::string error = value_error(arg.kind, *value); !error.empty()) {
        fail("invalid value '" + text::lossy(*value) + "' for '" + display(arg) + "': " + error);
      }
      // Values are appended in command-line order; a non-repeatable argument never gets more than
      // one.
      values_[std::string(arg.id)].push_back(std::move(*value));
    }
    ++seen;
  }

  const CommandDef& top_;
  std::string_view usage_name_;
  std::span<const std::string> args_;
  std::size_t next_ = 0;  // the next unread argument
  // Null until a sub-command name is read; help_subcommand also sets it to choose which page to
  // render.
  const CommandDef* sub_ = nullptr;
  std::size_t sub_index_ = 0;
  Matches::Values values_;
  Matches::Occurrences occurrences_;
};

}  // namespace

// ---- Matches ----

Matches::Matches(const CommandDef& top, std::size_t subcommand_index, Values values,
                 Occurrences occurrences)
    : top_(&top),
      subcommand_index_(subcommand_index),
      values_(std::move(values)),
      occurrences_(std::move(occurrences)) {}

// Only the sub-command's arguments and the top level's globals are searched, so reading a
// non-global top-level option throws even if it was given before the sub-command name.
const ArgDef& Matches::find(std::string_view id) const {
  for (const ArgDef& arg : subcommand().args) {
    if (arg.id == id) return arg;
  }
  for (const ArgDef& arg : top_->args) {
    if (arg.global && arg.id == id) return arg;
  }
  throw ConversionError("unknown argument id '" + std::string(id) + "'");
}

std::optional<std::string> Matches::optional_text(std::string_view id) const {
  const ArgDef& arg = find(id);
  // When there are several values, the last one wins; with none, the declared default is used.
  if (const auto it = values_.find(id); it != values_.end() && !it->second.empty()) {
    return it->second.back();
  }
  if (arg.default_value) return std::string(*arg.default_value);
  return std::nullopt;
}

std::string Matches::text(std::string_view id) const {
  std::optional<std::string> value = optional_text(id);
  if (!value) {
    throw ConversionError("the following required argument was not provided: " + std::string(id));
  }
  return std::move(*value);
}

std::vector<std::string> Matches::text_list(std::string_view id) const {
  // Called only for its exception on an unknown id.
  find(id);
  const auto it = values_.find(id);
  return it == values_.end() ? std::vector<std::string>{} : it->second;
}

std::size_t Matches::count(std::string_view id) const {
  find(id);
  const auto it = occurrences_.find(id);
  return it == occurrences_.end() ? 0 : it->second;
}

bool Matches::flag(std::string_view id) const { return count(id) > 0; }

namespace {
// Turns the parser's error text into a ConversionError that names the id and the value.
template <class T, class Parse>
T convert(std::string_view id, const std::string& value, Parse parse) {
  T out{};
  if (const std::string error = parse(value, out); !error.empty()) {
    throw ConversionError("invalid value '" + text::lossy(value) + "' for '" + std::string(id) +
                          "': " + error);
  }
  return out;
}
}  // namespace

std::uint16_t Matches::port(std::string_view id) const {
  // text() supplies the default when the option is absent, so a default that is not a valid port
  // also throws here.
  return convert<std::uint16_t>(id, text(id), parse_port);
}

std::size_t Matches::size(std::string_view id) const {
  return convert<std::size_t>(id, text(id), parse_decimal<std::size_t>);
}

std::optional<std::size_t> Matches::optional_size(std::string_view id) const {
  const std::optional<std::string> value = optional_text(id);
  if (!value) return std::nullopt;
  // Absent with no default gives nullopt; a given or default value that is not a decimal still
  // throws.
  return convert<std::size_t>(id, *value, parse_decimal<std::size_t>);
}

std::int64_t Matches::integer(std::string_view id) const {
  return convert<std::int64_t>(id, text(id), parse_decimal<std::int64_t>);
}

// ---- entry points ----

std::variant<Matches, Exit> parse(const CommandDef& top, std::string_view usage_name,
                                  std::span<const std::string> args) {
  return Parser(top, usage_name, args).run();
}

ArgDef option(std::string_view id, char short_name, std::string_view long_name,
              std::string_view value_name, ArgKind kind, std::string_view help,
              std::optional<std::string_view> default_value) {
  // Only a Text option without a default is required; e.g. a Size or OptionalText option never is,
  // even with no default.
  return {.id = id,
          .short_name = short_name,
          .long_name = long_name,
          .value_name = value_name,
          .kind = kind,
          .default_value = default_value,
          .help = help,
          .required = kind == ArgKind::Text && !default_value};
}

ArgDef flag(std::string_view id, char short_name, std::string_view long_name,
            std::string_view help) {
  // kind keeps its default, Flag, so the argument takes no value.
  return {.id = id, .short_name = short_name, .long_name = long_name, .help = help};
}

ArgDef positional(std::string_view id, std::string_view value_name, ArgKind kind,
                  std::string_view help) {
  // Only a Text positional is required, so OptionalText, TextList and the numeric kinds may be
  // left out.
  return {.id = id,
          .value_name = value_name,
          .kind = kind,
          .help = help,
          .required = kind == ArgKind::Text,
          .positional = true};
}

std::string usage_name_of(std::string_view program, std::string_view fallback) {
  // Only '/' is treated as a separator; "/usr/bin/" leaves an empty name and falls back.
  const std::size_t slash = program.find_last_of('/');
  const std::string_view name =
      slash == std::string_view::npos ? program : program.substr(slash + 1);
  return std::string(name.empty() ? fallback : name);
}

std::string render_help(const CommandDef& top, const CommandDef* sub, std::string_view usage_name,
                        bool long_form) {
  const CommandDef& command = sub != nullptr ? *sub : top;
  const bool has_long_about = !command.long_about.empty();
  std::string page(long_form && has_long_about ? command.long_about : command.about);
  // One newline is added after text that already ends with one, two otherwise, so exactly one
  // blank line comes before "Usage:".
  if (!page.empty()) page += page.ends_with('\n') ? "\n" : "\n\n";
  page += "Usage: " + usage_line(top, sub, usage_name) + "\n";

  // The Commands section, which ends with the automatic help entry, appears only on the top-level
  // page.
  if (sub == nullptr && !top.subcommands.empty()) {
    Rows commands;
    for (const CommandDef& each : top.subcommands) {
      commands.emplace_back(std::string(each.name), std::string(each.about));
    }
    commands.emplace_back(std::string(kHelpSubcommand), std::string(kHelpSubcommandAbout));
    page += section("Commands", commands);
  }

  Rows arguments;
  Rows options;
  for (const ArgDef& arg : command.args) {
    if (arg.positional) {
      arguments.emplace_back(positional_text(arg), help_text(arg));
    } else {
      options.emplace_back(option_text(arg), help_text(arg));
    }
  }
  // A sub-command's page also lists the top level's globals, because they are accepted after its
  // name.
  if (sub != nullptr) {
    for (const ArgDef& arg : top.args) {
      if (arg.global) options.emplace_back(option_text(arg), help_text(arg));
    }
  }
  std::string help = "Print help";
  // The hint pointing to the other form is shown only when a long_about exists, since otherwise
  // both forms print the same text.
  if (has_long_about) {
    help += long_form ? " (see a summary with '-h')" : " (see more with '--help')";
  }
  options.emplace_back("-h, --help", help);
  if (sub == nullptr && !top.version.empty())
    options.emplace_back("-V, --version", "Print version");

  // Options always has a section, because the -h row is always present.
  if (!arguments.empty()) page += section("Arguments", arguments);
  page += section("Options", options);
  return page;
}

std::string render_error(const CommandDef& top, const CommandDef* sub, std::string_view usage_name,
                         std::string_view message) {
  return error_block(message, usage_line(top, sub, usage_name));
}

}  // namespace korvel::cli::arg_parser
