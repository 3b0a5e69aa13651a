# Warnings for our own code only; third-party sources (the grammars) do not link this target.
add_library(korvel_warnings INTERFACE)
target_compile_options(korvel_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual>)
if(KORVEL_WERROR)
  target_compile_options(korvel_warnings INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Werror>)
endif()

# GCC 12 at -O3 inlines `"literal" + std::string` down to char_traits::copy and then reports a
# bogus -Wrestrict overlap of "9223372036854775810 or more bytes" (a known false positive of its
# string optimisation). Silenced only in the files where it fires, so it still guards the rest.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set_source_files_properties(
    ${PROJECT_SOURCE_DIR}/src/base/files.cpp
    ${PROJECT_SOURCE_DIR}/src/base/time.cpp
    ${PROJECT_SOURCE_DIR}/src/cli/commands/context.cpp
    ${PROJECT_SOURCE_DIR}/src/cli/commands/project.cpp
    PROPERTIES COMPILE_OPTIONS -Wno-restrict)
endif()
