# Writes the build number into a small C++ source, in script mode at every
# build: the number of commits of the git checkout the sources are, or the
# package version when they are no checkout (a source archive) or git is
# missing; a number the packager gives wins. The file is written only when
# its text changes, so a build after a commit compiles this one object and
# relinks only what links it.
#
#   cmake -DSOURCE_DIR=<sources> -DOUTPUT=<file.cpp> -DFALLBACK=<version>
#         [-DGIT=<git>] [-DOVERRIDE=<number>] [-DNUMBER_FILE=<file>] -P BuildNumber.cmake
#
# NUMBER_FILE, when given, gets the number alone on one line (for the
# package's version, which must be the number About shows).
cmake_minimum_required(VERSION 3.25)

foreach(required SOURCE_DIR OUTPUT FALLBACK)
  if(NOT DEFINED ${required} OR "${${required}}" STREQUAL "")
    message(FATAL_ERROR "BuildNumber.cmake needs -D${required}=...")
  endif()
endforeach()

set(number "")
if(NOT "${OVERRIDE}" STREQUAL "")
  set(number "${OVERRIDE}")
elseif(GIT)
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
    execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" rev-list --count HEAD
      RESULT_VARIABLE count_status OUTPUT_VARIABLE count ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(count_status EQUAL 0 AND count MATCHES "^[0-9]+$")
      set(number "${count}")
    endif()
  endif()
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
