#pragma once
// The error a body throws, as "outer | cause | cause" (or "(no error)"), for exact assertions.

#include <string>
#include <utility>

#include "base/error.hpp"

namespace korvel::testing {

template <class Body>
std::string error_of(Body&& body) {
  try {
    std::forward<Body>(body)();
  } catch (const ContextError& error) {
    std::string text = error.message();
    for (const auto& cause : error.causes()) text += " | " + cause;
    return text;
  }
  return "(no error)";
}

}  // namespace korvel::testing
