# The pinned tree-sitter grammars (installed by scripts/setup with `npm ci --ignore-scripts`),
# compiled once from their generated C sources into a library of their own. Only parser.c and
# scanner.c are used; nothing the packages ship as binaries or install scripts is touched.
set(KORVEL_GRAMMAR_ROOT ${CMAKE_CURRENT_SOURCE_DIR}/third_party/grammars/node_modules)
set(korvel_grammar_dirs
  tree-sitter-rust/src
  tree-sitter-python/src
  tree-sitter-javascript/src
  tree-sitter-typescript/typescript/src)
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
add_library(korvel_grammars STATIC ${korvel_grammar_sources})
set_target_properties(korvel_grammars PROPERTIES C_STANDARD 11 POSITION_INDEPENDENT_CODE ON)
# Generated code: no warnings, no sanitizers, always optimised (the sanitizer build stays fast).
target_compile_options(korvel_grammars PRIVATE -w -O1 -g0)
target_link_libraries(korvel_grammars PUBLIC PkgConfig::TREE_SITTER)
foreach(dir IN LISTS korvel_grammar_dirs)
  set_property(SOURCE ${KORVEL_GRAMMAR_ROOT}/${dir}/parser.c ${KORVEL_GRAMMAR_ROOT}/${dir}/scanner.c
    APPEND PROPERTY INCLUDE_DIRECTORIES ${KORVEL_GRAMMAR_ROOT}/${dir})
endforeach()
