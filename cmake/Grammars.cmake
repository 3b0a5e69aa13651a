# The pinned tree-sitter runtime and grammars (installed by scripts/setup with
# `npm ci --ignore-scripts`), compiled once from their C sources into a library of their own: the
# runtime's single-file build vendor/tree-sitter/lib/src/lib.c from the `tree-sitter` package, and
# each grammar's generated parser.c and scanner.c. Nothing the packages ship as binaries, bindings
# or install scripts is touched.
set(KORVEL_GRAMMAR_ROOT ${CMAKE_CURRENT_SOURCE_DIR}/third_party/grammars/node_modules)
set(KORVEL_TREE_SITTER_LIB ${KORVEL_GRAMMAR_ROOT}/tree-sitter/vendor/tree-sitter/lib)
if(NOT EXISTS ${KORVEL_TREE_SITTER_LIB}/src/lib.c)
  message(FATAL_ERROR
    "Tree-sitter runtime ${KORVEL_TREE_SITTER_LIB}/src/lib.c is missing: run scripts/setup")
endif()
# The grammars are those the language table names: each row's `.grammar_dir = "..."`.
set(KORVEL_LANGUAGE_TABLE ${CMAKE_CURRENT_SOURCE_DIR}/src/core/index/languages.cpp)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KORVEL_LANGUAGE_TABLE})
file(STRINGS ${KORVEL_LANGUAGE_TABLE} korvel_grammar_rows REGEX "\\.grammar_dir = \"[^\"]+\"")
set(korvel_grammar_dirs "")
foreach(row IN LISTS korvel_grammar_rows)
  string(REGEX MATCH "\\.grammar_dir = \"([^\"]+)\"" match "${row}")
  list(APPEND korvel_grammar_dirs ${CMAKE_MATCH_1})
endforeach()
if(NOT korvel_grammar_dirs)
  message(FATAL_ERROR "No grammar rows found in ${KORVEL_LANGUAGE_TABLE}")
endif()
set(korvel_grammar_sources "")
foreach(dir IN LISTS korvel_grammar_dirs)
  foreach(file parser.c scanner.c)
    set(path ${KORVEL_GRAMMAR_ROOT}/${dir}/${file})
    if(EXISTS ${path})
      list(APPEND korvel_grammar_sources ${path})
    elseif(file STREQUAL "parser.c")
      message(FATAL_ERROR "Grammar source ${path} is missing: run scripts/setup")
    endif()
  endforeach()
endforeach()
add_library(korvel_grammars STATIC ${KORVEL_TREE_SITTER_LIB}/src/lib.c ${korvel_grammar_sources})
set_target_properties(korvel_grammars PROPERTIES C_STANDARD 11 POSITION_INDEPENDENT_CODE ON)
# Generated code: no warnings, no sanitizers, always optimised (the sanitizer build stays fast).
# The parse is most of an indexing run's CPU. Release builds take -O3 and link-time optimisation
# of this library's objects (the rest of the program is compiled as before): the runtime is one
# translation unit whose hot calls (stack and subtree upkeep, table look-ups) are external
# functions that position-independent code may not inline, and that the link inlines once it
# knows the program's whole runtime. On Rust sources this parses about a fifth faster than -O2
# (-fno-semantic-interposition alone gives about half of that, -O3 alone a twentieth); -O1 is
# slower again.
target_compile_options(korvel_grammars PRIVATE -w -g0 $<IF:$<CONFIG:Release>,-O3,-O1>)
set_property(TARGET korvel_grammars PROPERTY INTERPROCEDURAL_OPTIMIZATION_RELEASE ON)
# <tree_sitter/api.h> for the code that drives the parsers; a system header to our warnings.
target_include_directories(korvel_grammars SYSTEM PUBLIC ${KORVEL_TREE_SITTER_LIB}/include)
set_property(SOURCE ${KORVEL_TREE_SITTER_LIB}/src/lib.c
  APPEND PROPERTY INCLUDE_DIRECTORIES ${KORVEL_TREE_SITTER_LIB}/src)
# The runtime is C11 plus the POSIX and BSD declarations it uses (le16toh, fdopen, clock_gettime).
set_property(SOURCE ${KORVEL_TREE_SITTER_LIB}/src/lib.c
  APPEND PROPERTY COMPILE_DEFINITIONS _POSIX_C_SOURCE=200112L _DEFAULT_SOURCE)
foreach(dir IN LISTS korvel_grammar_dirs)
  set_property(SOURCE ${KORVEL_GRAMMAR_ROOT}/${dir}/parser.c ${KORVEL_GRAMMAR_ROOT}/${dir}/scanner.c
    APPEND PROPERTY INCLUDE_DIRECTORIES ${KORVEL_GRAMMAR_ROOT}/${dir})
endforeach()
