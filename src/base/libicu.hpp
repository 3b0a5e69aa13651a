#pragma once
// ICU's common library (libicuuc, with libicudata), loaded on the first lower-casing or display
// width of non-ASCII text rather than at process start. Only the declarations of the ICU headers
// are used: calls go through the table, whose members carry the names of the C functions as the
// headers spell them (`api().u_strToLower(...)`; the headers rename each to its versioned symbol,
// such as u_strToLower_72, and that is the name looked up).

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>
#include <unicode/uvernum.h>

#include <string>

#include "base/dynamic_library.hpp"

namespace korvel::libicu {

// Every function the table holds.
#define KORVEL_ICU_FUNCTIONS(X) \
  X(u_strFromUTF8) X(u_strToLower) X(u_strToUTF8) X(u_charType) X(u_getIntPropertyValue)

struct Api {
  static constexpr const char* kLabel = "ICU";
  // The library of the version the headers describe, e.g. "libicuuc.so.72".
  static constexpr const char* kLibraryName =
      "libicuuc.so." KORVEL_LIBRARY_TEXT(U_ICU_VERSION_MAJOR_NUM);
  KORVEL_LIBRARY_FUNCTIONS(KORVEL_ICU_FUNCTIONS)
};

// The process-wide table, loaded by the first caller on any thread. Throws ContextError
// "ICU is unavailable: <reason>" (naming the library file or the missing symbol) on this and
// every later call when the library or one of its functions cannot be loaded.
const Api& api();

}  // namespace korvel::libicu
