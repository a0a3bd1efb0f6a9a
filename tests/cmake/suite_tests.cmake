# Writes CTEST_FILE: one CTest test per test suite of TEST_EXECUTABLE (all its tests in one process,
# "--gtest_filter=<suite>.*"), labelled LABEL. The suites named in PER_TEST_SUITES (separated by
# commas) keep one test, and one process, per test: they rely on what a process computes once.
# A test that skipped (GTEST_SKIP) shows in CTest's summary as skipped, and so does a suite in
# which one did and none failed. CTest takes a matched skip expression over a failing status, so
# the expression matches only output that ends in GoogleTest's list of skipped tests: a failure
# list, or anything printed after the summary, makes it miss.
# Run after each link of the executable. Invoked with cmake -P.
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
                OUTPUT_VARIABLE listing RESULT_VARIABLE result ERROR_VARIABLE errors TIMEOUT 120)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Listing the tests of ${TEST_EXECUTABLE} failed (${result}): ${errors}")
endif()
string(REPLACE "," ";" per_test_suites "${PER_TEST_SUITES}")
# Only names matter: what could split or bracket a CMake list goes before the lines are split.
string(REGEX REPLACE "[][;\\\\]" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")

set(skipped [=[\[  SKIPPED \] [0-9]+ tests?, listed below:
(\[  SKIPPED \] [^
]*
)*(
  YOU HAVE [0-9]+ DISABLED TESTS?

)?$]=])

set(content "")
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([A-Za-z0-9_/]+)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    if(NOT suite IN_LIST per_test_suites)
      string(APPEND content
        "add_test([=[${suite}]=] [==[${TEST_EXECUTABLE}]==] [=[--gtest_filter=${suite}.*]=])\n"
        "set_tests_properties([=[${suite}]=] PROPERTIES LABELS ${LABEL} WORKING_DIRECTORY [==[${WORKING_DIR}]==] "
        "SKIP_REGULAR_EXPRESSION [==[${skipped}]==])\n")
    endif()
  elseif(line MATCHES "^  ([A-Za-z0-9_/]+)( .*)?$" AND suite IN_LIST per_test_suites)
    set(test "${CMAKE_MATCH_1}")
    if(NOT test MATCHES "^DISABLED_")
      string(APPEND content
        "add_test([=[${suite}.${test}]=] [==[${TEST_EXECUTABLE}]==] [=[--gtest_filter=${suite}.${test}]=])\n"
        "set_tests_properties([=[${suite}.${test}]=] PROPERTIES LABELS ${LABEL} WORKING_DIRECTORY [==[${WORKING_DIR}]==] "
        "SKIP_REGULAR_EXPRESSION [==[${skipped}]==])\n")
    endif()
  endif()
endforeach()
file(WRITE "${CTEST_FILE}" "${content}")
