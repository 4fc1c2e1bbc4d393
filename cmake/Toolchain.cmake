# Compiler, linker and cache settings shared by every target.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # Sources compile against precompiled headers (included with -include).
  # ccache caches such compiles only with these sloppiness settings; they
  # travel with the launcher, so a fresh clone needs no ccache configuration.
  # They replace any sloppiness set in the user's ccache.conf. The base folder
  # makes paths inside the clone relative, so another clone of the project on
  # the same machine (CI's fresh one, a second work tree) reuses the objects.
  # Depend mode finds objects by the compiler's own dependency file: a miss
  # (every compile of a first build) then costs nothing extra, where the
  # default runs the preprocessor once more to hash its output (measured:
  # 15 to 25 % more per compile).
  find_program(ENV_PROGRAM env REQUIRED)
  set(PARLOWEN_COMPILER_LAUNCHER
    ${ENV_PROGRAM} CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
    CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_DEPEND=1
    ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${PARLOWEN_COMPILER_LAUNCHER})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${PARLOWEN_COMPILER_LAUNCHER})
  # ccache hashes only the new side of the prefix maps below, so another
  # clone still shares the objects.
endif()

# Paths of the folders a build was made in stay out of what it makes
# (__FILE__ in messages, debug information), so that two builds of one
# commit in different folders give the same programs.
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}/= -ffile-prefix-map=${CMAKE_BINARY_DIR}/=)

# Debian's hardening, as dpkg-buildflags gives it to every package, with
# immediate binding: stack protection, checked (fortified) string and memory
# functions, format checks, read-only relocations. The optimisation and debug
# levels stay the build's own (CI's, or -O2 -g), and the prefix map ours.
# Fortified functions need optimisation and sanitizers bring checks of their
# own, so a build at -O0 or under sanitizers goes without.
find_program(DPKG_BUILDFLAGS dpkg-buildflags)
mark_as_advanced(DPKG_BUILDFLAGS)
if(DPKG_BUILDFLAGS AND NOT "${CMAKE_CXX_FLAGS}" MATCHES "-fsanitize")
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
      ${DPKG_BUILDFLAGS} --get ${kind}
      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      continue()
    endif()
    separate_arguments(flags UNIX_COMMAND "${flags}")
    list(FILTER flags EXCLUDE REGEX "^-(O.*|g.*|f(file|debug|macro)-prefix-map=.*)$")
    if(kind STREQUAL "LDFLAGS")
      add_link_options(${flags})
    elseif(kind STREQUAL "CPPFLAGS")
      foreach(flag IN LISTS flags)
        if(flag MATCHES "^-D_FORTIFY_SOURCE")
          add_compile_options($<$<NOT:$<CONFIG:Debug>>:${flag}>)
        else()
          add_compile_options(${flag})
        endif()
      endforeach()
    else()
      add_compile_options(${flags})
    endif()
  endforeach()
endif()

find_program(MOLD_PROGRAM mold)
if(MOLD_PROGRAM)
  add_link_options(-fuse-ld=mold)
endif()

add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
# Coroutine frames and std::expected come from the C++23 library mode of g++ 12.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fcoroutines>)

# Every configure sets the flags afresh: CI's flags are normal variables of
# this configure only, never written to the cache, so a folder CI configured
# builds with the usual flags once it is configured without CI.
# Sibling calls stay on: a coroutine handing control to the next one is a
# tail call only when they are, and without it a long chain of tasks that
# finish at once (a chunker awaiting each word of an article) grows the
# stack until it overflows.
set(PARLOWEN_CI_FLAGS "-O1 -foptimize-sibling-calls -DNDEBUG")
# What earlier versions forced into the cache.
set(PARLOWEN_OLD_CI_FLAGS "-O1 -DNDEBUG" "${PARLOWEN_CI_FLAGS}")
foreach(lang C CXX)
  if(PARLOWEN_CI)
    # CI time is spent compiling: optimise, but carry no debug information.
    set(CMAKE_${lang}_FLAGS_RELWITHDEBINFO "${PARLOWEN_CI_FLAGS}")
  elseif(CMAKE_${lang}_FLAGS_RELWITHDEBINFO IN_LIST PARLOWEN_OLD_CI_FLAGS)
    # Earlier versions forced CI's flags into the cache; give such a folder
    # CMake's own defaults back.
    set(CMAKE_${lang}_FLAGS_RELWITHDEBINFO "-O2 -g -DNDEBUG" CACHE STRING
      "Flags used by the compiler during RelWithDebInfo builds." FORCE)
  endif()
endforeach()

# Main-thread assertions and other debug checks: on in debug builds and in
# the CI build (whose tests run them), off otherwise.
if(PARLOWEN_CI)
  add_compile_definitions(PARLOWEN_DEBUG_CHECKS=1)
else()
  add_compile_definitions($<$<CONFIG:Debug>:PARLOWEN_DEBUG_CHECKS=1>)
endif()

# The fuzzing build (scripts/fuzz): g++ calls __sanitizer_cov_trace_pc at
# every basic block, which fuzz/AflCoverage.c hands to AFL++'s runtime. Set
# as a compile option, not in the flags, so that CMake's own test programs
# link without it.
if(PARLOWEN_FUZZ_ENGINE STREQUAL "afl")
  add_compile_options(-fsanitize-coverage=trace-pc)
endif()
