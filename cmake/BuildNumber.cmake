# Writes the build number into a small C++ source, in script mode at every
# build: the time of the commit the sources are, in UTC, as "20261214.093015".
# It only grows from commit to commit, however the sources came: a full
# clone, a shallow one (which has its last commit, not the others) or a
# source archive made by `git archive` (which writes that commit's time into
# COMMIT_TIME_FILE). Sources with neither get the package version, which
# scripts/package refuses to make a package of. A number the packager
# gives wins. The file is written only when its text changes, so a build
# after a commit compiles this one object and relinks only what links it.
#
#   cmake -DSOURCE_DIR=<sources> -DOUTPUT=<file.cpp> -DFALLBACK=<version>
#         [-DGIT=<git>] [-DOVERRIDE=<number>] [-DNUMBER_FILE=<file>]
#         [-DCOMMIT_TIME_FILE=<file>] -P BuildNumber.cmake
#
# NUMBER_FILE, when given, gets the number alone on one line (for the
# package's version, which must be the number About shows).
cmake_minimum_required(VERSION 3.25)

foreach(required SOURCE_DIR OUTPUT FALLBACK)
  if(NOT DEFINED ${required} OR "${${required}}" STREQUAL "")
    message(FATAL_ERROR "BuildNumber.cmake needs -D${required}=...")
  endif()
endforeach()

# Seconds since 1970 of the commit the sources are, or nothing.
set(commit_time "")
if(GIT)
  # Only a checkout of these sources counts, not one the folder happens to lie in.
  execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" rev-parse --show-toplevel
    RESULT_VARIABLE top_status OUTPUT_VARIABLE top ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  file(REAL_PATH "${SOURCE_DIR}" source_real)
  if(top_status EQUAL 0 AND NOT "${top}" STREQUAL "")
    file(REAL_PATH "${top}" top_real)
  else()
    set(top_real "")
  endif()
  if("${top_real}" STREQUAL "${source_real}")
    execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" log -1 --format=%ct HEAD
      RESULT_VARIABLE time_status OUTPUT_VARIABLE time ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(time_status EQUAL 0 AND time MATCHES "^[0-9]+$")
      set(commit_time "${time}")
    endif()
  endif()
endif()
# A checkout's file still holds git's placeholder; an archive's, the time.
if("${commit_time}" STREQUAL "" AND NOT "${COMMIT_TIME_FILE}" STREQUAL "" AND EXISTS "${COMMIT_TIME_FILE}")
  file(STRINGS "${COMMIT_TIME_FILE}" archived LIMIT_COUNT 1)
  if("${archived}" MATCHES "^[0-9]+$")
    set(commit_time "${archived}")
  endif()
endif()

set(number "")
if(NOT "${OVERRIDE}" STREQUAL "")
  set(number "${OVERRIDE}")
elseif(NOT "${commit_time}" STREQUAL "")
  # string(TIMESTAMP) formats SOURCE_DATE_EPOCH when it is set.
  set(ENV{SOURCE_DATE_EPOCH} "${commit_time}")
  string(TIMESTAMP number "%Y%m%d.%H%M%S" UTC)
endif()
if("${number}" STREQUAL "")
  set(number "${FALLBACK}")
endif()
# The number goes into a string literal: keep it to what a version holds.
string(REGEX REPLACE "[^0-9A-Za-z.+~_-]" "" number "${number}")
if("${number}" STREQUAL "")
  set(number "${FALLBACK}")
endif()

set(text "// Generated at build time from the git checkout; do not edit.\n")
string(APPEND text "#include \"Parlowen/services/BuildNumber.h\"\n\n")
string(APPEND text "namespace parlowen {\nconst char kBuildNumber[] = \"${number}\";\n}  // namespace parlowen\n")

# A file is written only when its text changes, so what depends on it is not rebuilt.
function(write_when_changed file text)
  set(old "")
  if(EXISTS "${file}")
    file(READ "${file}" old)
  endif()
  if(NOT "${old}" STREQUAL "${text}")
    file(WRITE "${file}" "${text}")
  endif()
endfunction()

write_when_changed("${OUTPUT}" "${text}")
if(NOT "${NUMBER_FILE}" STREQUAL "")
  write_when_changed("${NUMBER_FILE}" "${number}\n")
endif()
