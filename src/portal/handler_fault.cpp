#include "portal/handler_fault.hpp"

#include <cstddef>
#include <string>

#include "base/log.hpp"
#include "base/text.hpp"

namespace korvel::handler_fault {

using portal_api::empty_reply;
using portal_api::Reply;

namespace {

constexpr std::string_view kLogModule = "portal";
// Enough for any message of ours; a longer one is cut rather than flooding the log.
constexpr std::size_t kFaultChars = 300;

}  // namespace

Reply fault_reply(std::string_view route, std::string_view fault) {
  std::string line(route);
  line += " failed: ";
  line += text::cut_chars(text::lossy(fault), kFaultChars);
  line += "; answered 500";
  log::warn(kLogModule, line);
  return empty_reply(500);
}

Reply fault_reply(std::string_view route, const std::exception& error) {
  return fault_reply(route, std::string_view(error.what()));
}

}  // namespace korvel::handler_fault
