# Run by CTest for each test binary (see TestSuites.cmake): lists the binary's suites when the
# binary is newer than the last listing and adds one test per suite.
# In: binary, listing, environment, labels, work_dir, cost, each_case (every case its own test),
# split (suites registered case by case), long (suites that cost three times `cost`).
cmake_policy(PUSH)
cmake_policy(SET CMP0057 NEW)
get_filename_component(name "${binary}" NAME)
if(NOT EXISTS "${binary}")
  # Shows as a failing test instead of silently running fewer tests.
  add_test("${name}_NOT_BUILT" "${name}_NOT_BUILT")
  cmake_policy(POP)
  return()
endif()

if(NOT EXISTS "${listing}" OR "${binary}" IS_NEWER_THAN "${listing}"
   OR NOT EXISTS "${listing}.key")
  set(key "")
else()
  file(READ "${listing}.key" key)
endif()
# The listing also depends on how it is registered (the split suites, the cost).
set(want_key "${each_case}|${split}|${long}|${cost}|${environment}|${labels}")
if(NOT key STREQUAL want_key)
  execute_process(COMMAND "${binary}" --gtest_list_tests
    WORKING_DIRECTORY "${work_dir}"
    OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE result TIMEOUT 120)
  if(NOT result EQUAL 0)
    # The listing itself, as a test, so its failure and output show in the run.
    file(REMOVE "${listing}")
    add_test("${name}.ListTests" "${binary}" --gtest_list_tests)
    cmake_policy(POP)
    return()
  endif()
  string(REPLACE ";" "\\;" output "${output}")
  string(REPLACE "\n" ";" lines "${output}")
  set(tests "")
  set(suite "")
  foreach(line IN LISTS lines)
    # Suite lines start in column one ("Suite." or "Prefix/Suite.  # TypeParam = ..."); their
    # cases follow, indented ("  Case" or "  Case/0  # GetParam() = ...").
    if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
      set(suite "${CMAKE_MATCH_1}")
      set(by_case OFF)
      if(each_case OR suite IN_LIST split)
        set(by_case ON)
      endif()
      if(NOT by_case)
        list(APPEND tests "${suite}")
      endif()
    elseif(by_case AND line MATCHES "^  ([^ #]+)( .*)?$")
      list(APPEND tests "${suite}.${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(text "")
  math(EXPR long_cost "3 * ${cost}")
  foreach(test IN LISTS tests)
    if(test MATCHES "^(.*)\\.[^.]*$")
      set(filter "${test}")
      set(of_suite "${CMAKE_MATCH_1}")
    else()
      set(filter "${test}.*")
      set(of_suite "${test}")
    endif()
    set(test_cost "${cost}")
    if(of_suite IN_LIST long)
      set(test_cost "${long_cost}")
    endif()
    string(APPEND text
      "add_test([==[${test}]==] [==[${binary}]==] [==[--gtest_filter=${filter}]==])\n"
      "set_tests_properties([==[${test}]==] PROPERTIES\n"
      "  WORKING_DIRECTORY [==[${work_dir}]==]\n"
      "  ENVIRONMENT [==[${environment}]==]\n"
      "  LABELS [==[${labels}]==]\n"
      "  COST [==[${test_cost}]==])\n")
  endforeach()
  file(WRITE "${listing}.new" "${text}")
  file(RENAME "${listing}.new" "${listing}")
  file(WRITE "${listing}.key" "${want_key}")
endif()
include("${listing}")
cmake_policy(POP)
