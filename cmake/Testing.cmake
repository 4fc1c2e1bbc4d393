# One test executable per folder, discovered at test time: a unit test
# executable gives one CTest test per GoogleTest suite, any other one CTest
# test per test; each has a timeout.
include(GoogleTest)
if(PARLOWEN_BUILD_TESTS)
  enable_testing()
endif()
# What tests and benchmarks share (the test model runtime, toy models,
# allocation counting) is built only for them: a packager's build without
# either builds the programs and what they link.
if(PARLOWEN_BUILD_TESTS OR PARLOWEN_BUILD_BENCH)
  set(PARLOWEN_BUILD_TEST_SUPPORT ON)
else()
  set(PARLOWEN_BUILD_TEST_SUPPORT OFF)
endif()

# In CI mode (the test command's build) a test executable's own sources
# compile without optimisation, sibling calls kept for the coroutines (see
# Toolchain.cmake): a test source spends most of its compile generating code,
# and on three of the largest batches -O0 took about 15% less CPU than -O1.
# The libraries under test, and the test doubles, keep CI's -O1. A target
# that reuses the tests' precompiled headers needs the same options.
function(parlowen_test_compile_options target)
  if(PARLOWEN_CI)
    # Fortified functions need optimisation; glibc warns of them at -O0.
    target_compile_options(${target} PRIVATE -O0 -U_FORTIFY_SOURCE)
  endif()
endfunction()

# parlowen_add_tests(NAME <exe> SOURCES <files...> LIBS <targets...>
#                    [QT] [INTEGRATION] [ENVIRONMENT NAME=value])
#   QT           link the Qt test main (offscreen platform by default); use it
#                for every test folder that links Qt, so the Qt headers' PCH fits
#   INTEGRATION  180 s timeout instead of 60 s, label "integration"
#   ENVIRONMENT  one variable set for every test of the executable (a single
#                one: discovered tests' properties cannot carry a list)
#   TIMEOUT      seconds, for tests that do a whole build step's work
#   LABEL        the label instead of "unit"/"integration" (a suite of its own)
#   COST         CTest starts tests of a higher cost first; for long tests that
#                would otherwise start last and leave cores idle at the end
# parlowen_add_testing_library(<name> SOURCES <files...> LIBS <targets...>)
#   Our doubles live in a testing/ folder beside their component and build
#   into <component library>_testing, which only tests, benchmarks, fuzz
#   drivers and the desktop suite link: no program ever contains a double.
#   A test gets the _testing library of every component library it links,
#   directly or through others (see parlowen_link_doubles).
function(parlowen_add_testing_library name)
  if(NOT PARLOWEN_BUILD_TEST_SUPPORT)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${T_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${T_LIBS})
endfunction()

# Links into <target> the _testing library of each library in <libs> and
# of the libraries they link, as far as those are defined already.
function(parlowen_link_doubles target)
  set(pending ${ARGN})
  set(seen "")
  set(doubles "")
  while(pending)
    list(POP_FRONT pending lib)
    if(NOT TARGET ${lib} OR lib IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${lib})
    if(TARGET ${lib}_testing AND NOT lib MATCHES "_testing$")
      list(APPEND doubles ${lib}_testing)
    endif()
    get_target_property(aliased ${lib} ALIASED_TARGET)
    if(aliased)
      continue()
    endif()
    get_target_property(deps ${lib} INTERFACE_LINK_LIBRARIES)
    get_target_property(type ${lib} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(own ${lib} LINK_LIBRARIES)
      if(own)
        list(APPEND deps ${own})
      endif()
    endif()
    foreach(dep IN LISTS deps)
      if(dep AND NOT dep MATCHES "^\\$<" AND NOT dep MATCHES "::")
        list(APPEND pending ${dep})
      endif()
    endforeach()
  endwhile()
  if(doubles)
    list(REMOVE_DUPLICATES doubles)
    target_link_libraries(${target} PRIVATE ${doubles})
  endif()
endfunction()

# Unity builds: a test source spends most of its compile on the same
# headers (gtest, gmock, the project's own) and on generating the same
# template code (matchers, tasks' coroutine frames), and most of its memory
# on mapping the precompiled headers in; compiling a folder's sources a few
# at a time in one unity source pays for both once per batch. The batch size
# is a trade: larger batches save more of a cold build, but a change to one
# test recompiles the whole batch. Measured on the six largest test
# executables, batches of 4, 8 and 16 cost about 53%, 49% and 43% of the
# CPU of compiling each source on its own; on the four largest, 16 took 17%
# less CPU than 8. Tests take 16, for a newcomer's first build (a one-file
# rebuild is about a third slower); libraries, whose sources spend their
# compile alike, take 16 as well, so a file-local name must not repeat
# within sixteen sources of one library.
set(PARLOWEN_UNITY_BATCH_SIZE 16 CACHE STRING
  "Sources per unity source of a test executable; 1 turns unity builds off, 0 puts all in one")
set(PARLOWEN_LIBRARY_UNITY_BATCH_SIZE 16 CACHE STRING
  "Sources per unity source of a library; 1 turns unity builds off")
# parlowen_unity(<target> <sources...>): the target's sources in batches of
# PARLOWEN_UNITY_BATCH_SIZE (a caller may set it for its own scope).
function(parlowen_unity target)
  list(LENGTH ARGN count)
  if(count LESS 2 OR NOT (PARLOWEN_UNITY_BATCH_SIZE GREATER 1 OR PARLOWEN_UNITY_BATCH_SIZE EQUAL 0))
    return()
  endif()
  set_target_properties(${target} PROPERTIES
    UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${PARLOWEN_UNITY_BATCH_SIZE})
  # A batch #includes its sources, so g++ takes a class there with a member of a file-local type for a header's.
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  # A source that includes Xlib compiles on its own: Xlib's macros (None,
  # Status, Bool, True, ...) would reach the sources after it in its batch.
  # Read at configure time: after adding such an include, configure again.
  get_target_property(source_dir ${target} SOURCE_DIR)
  foreach(source IN LISTS ARGN)
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${source_dir})
    if(NOT EXISTS ${path})
      continue()
    endif()
    file(STRINGS ${path} x11 REGEX "^#include <X11/")
    list(FILTER x11 EXCLUDE REGEX "keysym")
    if(x11)
      set_source_files_properties(${source} DIRECTORY ${source_dir} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

function(parlowen_add_tests)
  if(NOT PARLOWEN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "QT;INTEGRATION" "NAME;ENVIRONMENT;TIMEOUT;LABEL;COST" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  parlowen_unity(${T_NAME} ${T_SOURCES})
  parlowen_test_compile_options(${T_NAME})
  parlowen_link_doubles(${T_NAME} ${T_LIBS})
  if(T_QT)
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} parlowen_test_main_qt)
    target_precompile_headers(${T_NAME} REUSE_FROM parlowen_test_pch_qt)
  else()
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} parlowen_test_main)
    target_precompile_headers(${T_NAME} REUSE_FROM parlowen_test_pch)
  endif()
  set(timeout 60)
  set(label unit)
  if(T_INTEGRATION)
    set(timeout 180)
    set(label integration)
  endif()
  if(T_TIMEOUT)
    set(timeout ${T_TIMEOUT})
  endif()
  if(T_LABEL)
    set(label ${T_LABEL})
  endif()
  # The suite's leftover check runs once every test that requires its fixture has run.
  set(properties LABELS ${label} FIXTURES_REQUIRED parlowen_suite)
  if(T_ENVIRONMENT)
    list(APPEND properties ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
  if(T_COST)
    list(APPEND properties COST ${T_COST})
  endif()
  if(label STREQUAL "unit")
    parlowen_discover_suites(${T_NAME} ${timeout} ${properties})
  else()
    list(APPEND properties TIMEOUT ${timeout})
    # A desktop test needs a process of its own: libraries such as the
    # accessibility client keep the first desktop's bus for the process.
    gtest_discover_tests(${T_NAME}
      DISCOVERY_MODE PRE_TEST
      PROPERTIES ${properties})
  endif()
endfunction()

# parlowen_discover_suites(<target> <timeout> <property name> <value> ...)
# At test time (as DISCOVERY_MODE PRE_TEST does for single tests) lists the
# executable's tests and adds one CTest test per GoogleTest suite; see
# GTestSuites.cmake. A suite's timeout is the timeout per test times its
# tests, at most three times one.
function(parlowen_discover_suites target timeout)
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}")
  file(GENERATE OUTPUT "${base}_suites_include.cmake" CONTENT
"set(executable [==[$<TARGET_FILE:${target}>]==])
set(tests_file [==[${base}_suites.cmake]==])
if(EXISTS \"\${executable}\")
  if(NOT EXISTS \"\${tests_file}\" OR NOT \"\${tests_file}\" IS_NEWER_THAN \"\${executable}\"
     OR NOT \"\${tests_file}\" IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\")
    execute_process(COMMAND [==[${CMAKE_COMMAND}]==]
      -DEXECUTABLE=\${executable} -DOUTPUT=\${tests_file}
      [==[-DWORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}]==] -DTIMEOUT=${timeout}
      [==[-DPROPERTIES=${ARGN}]==]
      -P [==[${PROJECT_SOURCE_DIR}/cmake/GTestSuites.cmake]==]
      RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      add_test(${target}_NOT_LISTED ${target}_NOT_LISTED)
      return()
    endif()
  endif()
  include(\"\${tests_file}\")
else()
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${base}_suites_include.cmake")
endfunction()
