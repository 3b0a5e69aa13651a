# Run by CTest for each test binary (see TestSuites.cmake): lists the binary's suites when the
# binary is newer than the last listing and adds one test per suite.
# In: binary, listing, environment, labels, work_dir, cost, split (suites registered case by case).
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
set(want_key "${split}|${cost}|${environment}|${labels}")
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
      if(NOT suite IN_LIST split)
        list(APPEND tests "${suite}")
      endif()
    elseif(suite IN_LIST split AND line MATCHES "^  ([^ #]+)( .*)?$")
      list(APPEND tests "${suite}.${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(text "")
  foreach(test IN LISTS tests)
    if(test MATCHES "\\.")
      set(filter "${test}")
    else()
      set(filter "${test}.*")
    endif()
    string(APPEND text
      "add_test([==[${test}]==] [==[${binary}]==] [==[--gtest_filter=${filter}]==])\n"
      "set_tests_properties([==[${test}]==] PROPERTIES\n"
      "  WORKING_DIRECTORY [==[${work_dir}]==]\n"
      "  ENVIRONMENT [==[${environment}]==]\n"
      "  LABELS [==[${labels}]==]\n"
      "  COST [==[${cost}]==])\n")
  endforeach()
  file(WRITE "${listing}.new" "${text}")
  file(RENAME "${listing}.new" "${listing}")
  file(WRITE "${listing}.key" "${want_key}")
endif()
include("${listing}")
cmake_policy(POP)
