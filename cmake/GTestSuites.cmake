# Run at test time (cmake -P, from the include file parlowen_discover_suites
# writes): lists a test executable's tests and writes one CTest test per
# GoogleTest suite, which runs that suite's tests in one process.
#
# Why suites and not single tests: starting a process costs far more than
# most unit tests do (a tenth of a second against a few milliseconds), and
# with one process per test the unit tests spent most of the suite's
# processor time starting up.
#
# Input: EXECUTABLE, WORKING_DIR, OUTPUT (the CTest file to write),
# TIMEOUT (seconds per test; a suite gets that per test, at most three
# times it), PROPERTIES (further test properties, as name;value pairs).

execute_process(
  COMMAND "${EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKING_DIR}"
  TIMEOUT 60
  RESULT_VARIABLE result
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Could not list the tests of ${EXECUTABLE} (${result}):\n${listing}\n${errors}")
endif()

# The listing: a suite's line ("Suite." or "Prefix/Suite.", perhaps with a
# "# TypeParam" comment), then one indented line per test.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( |$)")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(enabled_${suite} 0)
  elseif(suite AND line MATCHES "^  ([^ ]+)")
    if(NOT suite MATCHES "(^|/)DISABLED_" AND NOT CMAKE_MATCH_1 MATCHES "^DISABLED_")
      math(EXPR enabled_${suite} "${enabled_${suite}} + 1")
    endif()
  endif()
endforeach()

set(content "")
foreach(suite IN LISTS suites)
  set(count ${enabled_${suite}})
  # Each test keeps its own bound, up to three for the whole suite.
  set(timeout ${TIMEOUT})
  if(count GREATER 3)
    math(EXPR timeout "${TIMEOUT} * 3")
  elseif(count GREATER 1)
    math(EXPR timeout "${TIMEOUT} * ${count}")
  endif()
  string(APPEND content
    "add_test([==[${suite}]==] [==[${EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
    "set_tests_properties([==[${suite}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIR}]==]"
    # A suite whose every test skipped, and none failed, is reported as
    # skipped: the test mains end such a run with this code.
    " TIMEOUT ${timeout} SKIP_RETURN_CODE 77")
  if(count EQUAL 0)
    string(APPEND content " DISABLED TRUE")
  endif()
  set(pending "${PROPERTIES}")
  while(pending)
    list(POP_FRONT pending name value)
    string(APPEND content " ${name} [==[${value}]==]")
  endwhile()
  string(APPEND content ")\n")
endforeach()
file(WRITE "${OUTPUT}" "${content}")
