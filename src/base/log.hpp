#pragma once
// Leveled log events with targets, filtered once per process by the -v count.
//
// The system's own events have the target "ai_korvel::<module>". Filter by verbosity:
//   0: own events from info up, all others from warn up;
//   1: own events from debug up, nothing else;
//   2+: own events from trace up, all others from debug up.
// Each event is written as one whole line: time, level, target, message and fields, the message
// with its control characters, line breaks included, escaped (text::printable). Before `install`
// runs no event is written anywhere. Safe to call from any thread.

#include <functional>
#include <string>
#include <string_view>

namespace korvel::log {

enum class Level { Error = 1, Warn, Info, Debug, Trace };

enum class Destination { Stdout, Stderr };

// Installs the process-wide subscriber. Log lines are coloured by the console's rule
// (style::decide_for_stream) for the stream they go to. Installing twice is a broken invariant.
void install(unsigned verbose, Destination destination);

// For tests: replaces the destination with a callback that receives each whole line (without
// its line end), and sets the filter and colour. Passing an empty callback uninstalls.
void install_for_test(unsigned verbose, std::function<void(const std::string&)> sink,
                      bool color = false);

void event(Level level, std::string_view target, std::string_view message);

// Shorthands for the system's own modules: `log::warn("brain_sync", "...")` logs with the target
// "ai_korvel::brain_sync".
void error(std::string_view module, std::string_view message);
void warn(std::string_view module, std::string_view message);
void info(std::string_view module, std::string_view message);
void debug(std::string_view module, std::string_view message);

}  // namespace korvel::log
