#pragma once
// The start-up banner printed before every command that is not a server mode.

#include <string>

namespace korvel::cli {

// The banner text in the process's colour choice: an empty line, the six-row KORVEL logo in bold
// bright cyan, an empty line, the tagline, an empty line.
std::string banner_text();

}  // namespace korvel::cli
