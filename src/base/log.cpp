#include "base/log.hpp"

#include <unistd.h>

#include <atomic>
#include <mutex>

#include "base/console.hpp"
#include "base/error.hpp"
#include "base/style.hpp"
#include "base/text.hpp"
#include "base/time.hpp"

namespace korvel::log {

namespace {

constexpr std::string_view kOwnPrefix = "ai_korvel";

struct Subscriber {
  bool installed = false;
  unsigned verbose = 0;
  bool color = false;
  Destination destination = Destination::Stdout;
  std::function<void(const std::string&)> sink;
};

std::mutex g_lock;
Subscriber g_subscriber;
std::atomic<bool> g_installed{false};

bool own_target(std::string_view target) {
  return target.substr(0, kOwnPrefix.size()) == kOwnPrefix &&
         (target.size() == kOwnPrefix.size() || target.substr(kOwnPrefix.size(), 2) == "::");
}

bool passes(unsigned verbose, std::string_view target, Level level) {
  const bool own = own_target(target);
  if (verbose == 0) return own ? level <= Level::Info : level <= Level::Warn;
  if (verbose == 1) return own && level <= Level::Debug;
  return own ? true : level <= Level::Debug;
}

const char* level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return " WARN";
    case Level::Info:
      return " INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "";
}

style::Color level_color(Level level) {
  switch (level) {
    case Level::Error:
      return style::Color::Red;
    case Level::Warn:
      return style::Color::Yellow;
    case Level::Info:
      return style::Color::Green;
    case Level::Debug:
      return style::Color::Blue;
    case Level::Trace:
      return style::Color::Magenta;
  }
  return style::Color::None;
}

std::string format_line(const Subscriber& s, Level level, std::string_view target,
                        std::string_view message) {
  const std::string time = rfc3339::format(
      std::chrono::time_point_cast<std::chrono::microseconds>(now_utc()), rfc3339::Offset::Z);
  std::string line;
  if (s.color) {
    line = style::paint_always(time, {.dimmed = true}) + " " +
           style::paint_always(level_name(level), {.fg = level_color(level)}) + " " +
           style::paint_always(std::string(target) + ":", {.dimmed = true}) + " ";
  } else {
    line = time + " " + level_name(level) + " " + std::string(target) + ": ";
  }
  // One event, one line: a message quoting a file name or another program's output cannot break
  // the line or reach the terminal as a control sequence.
  line.append(text::printable(message));
  return line;
}

std::string own(std::string_view module) {
  return std::string(kOwnPrefix) + "::" + std::string(module);
}

}  // namespace

void install(unsigned verbose, Destination destination) {
  std::lock_guard guard(g_lock);
  if (g_subscriber.installed) fail_fast("a global log subscriber was already installed");
  // The console's colour rule, for the stream the lines go to.
  const bool color =
      style::decide_for_stream(destination == Destination::Stdout ? STDOUT_FILENO : STDERR_FILENO);
  g_subscriber = Subscriber{true, verbose, color, destination, {}};
  g_installed.store(true);
}

void install_for_test(unsigned verbose, std::function<void(const std::string&)> sink, bool color) {
  std::lock_guard guard(g_lock);
  const bool on = static_cast<bool>(sink);
  g_subscriber = Subscriber{on, verbose, color, Destination::Stderr, std::move(sink)};
  g_installed.store(on);
}

void event(Level level, std::string_view target, std::string_view message) {
  if (!g_installed.load()) return;
  std::lock_guard guard(g_lock);
  if (!g_subscriber.installed || !passes(g_subscriber.verbose, target, level)) return;
  std::string line = format_line(g_subscriber, level, target, message);
  if (g_subscriber.sink) {
    g_subscriber.sink(line);
    return;
  }
  line.push_back('\n');
  if (g_subscriber.destination == Destination::Stdout) {
    console::out(line);
  } else {
    console::err(line);
  }
}

void error(std::string_view module, std::string_view message) {
  event(Level::Error, own(module), message);
}
void warn(std::string_view module, std::string_view message) {
  event(Level::Warn, own(module), message);
}
void info(std::string_view module, std::string_view message) {
  event(Level::Info, own(module), message);
}
void debug(std::string_view module, std::string_view message) {
  event(Level::Debug, own(module), message);
}

}  // namespace korvel::log
