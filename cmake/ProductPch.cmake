# Precompiled headers for product code. Nearly every source includes the
# standard library headers below and fmt (through the runtime's and the log's
# headers); parsing them costs each compile more than a second. One anchor
# library compiles them once and every static library of the tree reuses
# them. Project headers stay out, so editing one does not rebuild everything.
add_library(parlowen_product_pch STATIC ${CMAKE_CURRENT_LIST_DIR}/ProductPchAnchor.cpp)
target_link_libraries(parlowen_product_pch PRIVATE fmt::fmt)
target_precompile_headers(parlowen_product_pch PRIVATE
  <algorithm> <array> <atomic> <chrono> <cmath> <coroutine> <cstdint> <cstring> <expected>
  <filesystem> <functional> <map> <memory> <mutex> <optional> <span> <stop_token> <string>
  <string_view> <system_error> <unordered_map> <utility> <variant> <vector>
  <fmt/format.h>)

# Gives every static C++ library under `dir` the product headers, unless it
# has precompiled headers of its own or C sources. A source with options of
# its own compiles without them (g++ refuses a header compiled with others).
function(parlowen_reuse_product_pch dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "STATIC_LIBRARY" OR target STREQUAL "parlowen_product_pch")
      continue()
    endif()
    get_target_property(own ${target} PRECOMPILE_HEADERS)
    get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
    if(own OR reused)
      continue()
    endif()
    # A library that a pkg-config package gives -pthread or -D_REENTRANT
    # defines _REENTRANT, which the headers were compiled without.
    get_target_property(libs ${target} LINK_LIBRARIES)
    set(threaded OFF)
    foreach(lib IN LISTS libs)
      if(lib MATCHES "^PkgConfig::(.+)$")
        if("${${CMAKE_MATCH_1}_CFLAGS}" MATCHES "-pthread|_REENTRANT")
          set(threaded ON)
        endif()
      endif()
    endforeach()
    if(threaded)
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    set(has_c OFF)
    foreach(source IN LISTS sources)
      if(source MATCHES "\\.c$")
        set(has_c ON)
      endif()
      # A relative name would be read against this folder, not the target's.
      get_filename_component(path ${source} ABSOLUTE BASE_DIR ${source_dir})
      get_source_file_property(options ${path} DIRECTORY ${source_dir} COMPILE_OPTIONS)
      if(options)
        set_source_files_properties(${path} DIRECTORY ${source_dir} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
      endif()
    endforeach()
    if(NOT has_c)
      target_precompile_headers(${target} REUSE_FROM parlowen_product_pch)
      # The headers were compiled as fmt's users compile them; a library that
      # does not use fmt gets the same definition, or g++ would refuse them.
      target_compile_definitions(${target} PRIVATE FMT_SHARED)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    parlowen_reuse_product_pch(${subdir})
  endforeach()
endfunction()

# Every static and object library under `dir` compiles in unity batches, as
# the test executables do: a product source, too, spends most of its compile
# on the same headers. (Measured on the synthesis library: 40% of the CPU of
# compiling each source on its own.) File-local names therefore must not
# repeat within a library. A source compiles alone when it includes Xlib, has
# options of its own, or its folder sets SKIP_UNITY_BUILD_INCLUSION on it
# (for what cannot share a batch: a third-party header's macros, say).
# -DPARLOWEN_UNITY_LIBRARIES=OFF compiles every library source alone.
option(PARLOWEN_UNITY_LIBRARIES "Compile the static and object libraries in unity batches" ON)
function(parlowen_unity_libraries dir)
  if(NOT PARLOWEN_UNITY_LIBRARIES)
    return()
  endif()
  set(PARLOWEN_UNITY_BATCH_SIZE ${PARLOWEN_LIBRARY_UNITY_BATCH_SIZE})
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT (type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "OBJECT_LIBRARY"))
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    set(paths)
    foreach(source IN LISTS sources)
      if(source MATCHES "\\.(cpp|cc|cxx)$")
        if(IS_ABSOLUTE ${source})
          list(APPEND paths ${source})
        else()
          list(APPEND paths ${source_dir}/${source})
        endif()
      endif()
    endforeach()
    parlowen_unity(${target} ${paths})
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    parlowen_unity_libraries(${subdir})
  endforeach()
endfunction()
