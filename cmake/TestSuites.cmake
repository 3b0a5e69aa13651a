# Registers a GoogleTest binary with CTest as one test per suite: each suite's cases run in one
# process (`binary --gtest_filter=Suite.*`), so a sanitizer binary starts once per suite instead
# of once per case. A failing suite's output names every failed case ("[  FAILED  ] Suite.Case");
# one case runs alone through the binary's own --gtest_filter.
#
# The suites are listed when CTest starts (`--gtest_list_tests`, kept beside the binary until it is
# rebuilt), so a new case or suite needs no CMake change.
#
#   korvel_add_test_suites(<target> [COST <n>] [SPLIT <suite>...] [ENVIRONMENT <var=value>...]
#                          [LABELS <label>...])
# COST: CTest starts tests of a higher cost first (a fresh build has no timings of its own), so
# the slow binaries go first and do not end a parallel run alone. SPLIT: suites whose cases are
# long enough to be registered one test per case, so they spread over the parallel jobs.
function(korvel_add_test_suites target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "COST" "SPLIT;ENVIRONMENT;LABELS")
  if(NOT arg_COST)
    set(arg_COST 0)
  endif()
  set(listing "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(binary [==[$<TARGET_FILE:${target}>]==])
set(listing [==[${listing}]==])
set(environment [==[${arg_ENVIRONMENT}]==])
set(labels [==[${arg_LABELS};${target}]==])
set(cost [==[${arg_COST}]==])
set(split [==[${arg_SPLIT}]==])
set(work_dir [==[${CMAKE_CURRENT_BINARY_DIR}]==])
include([==[${KORVEL_TEST_SUITES_SCRIPT}]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

set(KORVEL_TEST_SUITES_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/TestSuitesList.cmake")
