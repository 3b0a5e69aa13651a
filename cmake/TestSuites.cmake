# Registers a GoogleTest binary with CTest as one test per suite: each suite's cases run in one
# process (`binary --gtest_filter=Suite.*`), so a sanitizer binary starts once per suite instead
# of once per case. A failing suite's output names every failed case ("[  FAILED  ] Suite.Case");
# one case runs alone through the binary's own --gtest_filter.
#
# The suites are listed when CTest starts (`--gtest_list_tests`, kept beside the binary until it is
# rebuilt), so a new case or suite needs no CMake change.
#
#   korvel_add_test_suites(<target> [COST <n>] [EACH_CASE] [SPLIT <suite>...]
#                          [LONG <suite>...] [ENVIRONMENT <var=value>...] [LABELS <label>...])
# COST: CTest starts tests of a higher cost first when it has no timings of its own yet (a fresh
# build), so the slow binaries go first and do not end a parallel run alone. EACH_CASE: every case
# of the binary is its own test (for binaries whose cases each start programs of their own, where
# one more process per case costs nothing). SPLIT: suites whose cases are long enough to be
# registered one test per case, so they spread over the parallel jobs. LONG: suites whose tests
# are the longest of the run; they cost three times COST, so a fresh run starts them first.
function(korvel_add_test_suites target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "EACH_CASE" "COST" "SPLIT;LONG;ENVIRONMENT;LABELS")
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
set(each_case [==[${arg_EACH_CASE}]==])
set(long [==[${arg_LONG}]==])
set(work_dir [==[${CMAKE_CURRENT_BINARY_DIR}]==])
include([==[${KORVEL_TEST_SUITES_SCRIPT}]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

set(KORVEL_TEST_SUITES_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/TestSuitesList.cmake")
