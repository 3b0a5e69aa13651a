# Precompiled headers.
#
# ccache caches files built with a precompiled header only when told to ignore its defines and
# time macros (the header itself is part of the hash).
function(korvel_ccache_for_pch target)
  get_target_property(launcher ${target} CXX_COMPILER_LAUNCHER)
  if(launcher MATCHES "ccache")
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER
      "${CMAKE_COMMAND};-E;env;CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime;${launcher}")
  endif()
endfunction()

# The system and third-party headers most of the library's files parse: nlohmann/json (through
# base/json.hpp) and the standard headers. Parsing them was half of each file's compile time.
set(KORVEL_CORE_PRECOMPILED_HEADERS
  <nlohmann/json.hpp>
  <algorithm> <any> <array> <chrono> <cstddef> <cstdint> <exception> <filesystem> <functional>
  <map> <memory> <mutex> <optional> <span> <string> <string_view> <system_error> <unordered_map>
  <utility> <variant> <vector>)

# korvel_core_precompiled_headers(<target>): the sanitizer build (the one the tests use) compiles
# the library with them. The release and check builds do not, so that a file that leaves out an
# include it needs fails to build there instead of compiling only through the precompiled header.
function(korvel_core_precompiled_headers target)
  if(KORVEL_SANITIZE)
    target_precompile_headers(${target} PRIVATE ${KORVEL_CORE_PRECOMPILED_HEADERS})
    korvel_ccache_for_pch(${target})
  endif()
endfunction()
