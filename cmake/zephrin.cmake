# Targets of the tree. Sources are globbed (CONFIGURE_DEPENDS) so that adding a file,
# or a feature folder, never needs an edit here.

# Off by default: with g++ 12 the header is a large file that every translation unit
# loads, which costs more CPU than it saves on most of this tree's files. With full debug
# information it was 126 MB (a small file: 8.7 s with it, 1.3 s without); with the line
# tables builds now use it is still 111 MB, and in a cold sample of 15 files it cost
# 1.5x the CPU (a small file: 9.1 s with it, 3.4 s without). The -Warray-bounds false
# positives it brought out in libstdc++'s std::string no longer fail a -Werror build
# (see the top CMakeLists.txt).
option(ZEPHRIN_PCH "Precompile the heavy third-party headers once and reuse them everywhere" OFF)

# One precompiled header for the whole tree. nlohmann/json and fmt are reached by nearly
# every file through base/json/json.h and base/log.h and cost most of a file's compile time.
# Boost.Asio is left out: two files use it today, and putting it in would make every
# other file load a header three times the size for nothing.
#
# Every other target takes this one with REUSE_FROM, so it is compiled once per build
# folder. That needs the same compile options everywhere: they are set for the whole tree
# in the top CMakeLists.txt, and fmt's usage requirements (FMT_SHARED) come with
# zephrin_base, which every user of the header links.
if(ZEPHRIN_PCH)
  set(zephrin_pch_source ${PROJECT_BINARY_DIR}/zephrin_pch.cpp)
  if(NOT EXISTS ${zephrin_pch_source})
    file(WRITE ${zephrin_pch_source} "// The precompiled header's own translation unit.\n")
  endif()
  add_library(zephrin_pch STATIC ${zephrin_pch_source})
  target_link_libraries(zephrin_pch PRIVATE nlohmann_json::nlohmann_json fmt::fmt)
  target_precompile_headers(zephrin_pch PRIVATE
    <nlohmann/json.hpp> <fmt/format.h>
    <algorithm> <expected> <filesystem> <functional> <map> <memory> <mutex> <optional>
    <string> <string_view> <vector>)
endif()

# Gives a compiled target the shared precompiled header (see above).
function(zephrin_use_pch target)
  if(NOT ZEPHRIN_PCH)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    return()
  endif()
  target_precompile_headers(${target} REUSE_FROM zephrin_pch)
endfunction()

# A static library from the .cpp files of the calling folder (with RECURSE, of its
# subfolders too; GLOB takes name patterns other than *.cpp; EXCLUDE drops regexes).
# PUBLIC lists what the library's headers expose to their users, PRIVATE what only its
# .cpp files use; LINK is PUBLIC. A folder without sources yet becomes an INTERFACE
# library, so it still has its place in the dependency graph; it turns into a static
# one when its first .cpp file appears.
function(zephrin_library name)
  cmake_parse_arguments(ARG "RECURSE" "DIRECTORY" "GLOB;EXCLUDE;LINK;PUBLIC;PRIVATE" ${ARGN})
  if(NOT ARG_DIRECTORY)
    set(ARG_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  if(NOT ARG_GLOB)
    set(ARG_GLOB "*.cpp")
  endif()
  list(TRANSFORM ARG_GLOB PREPEND "${ARG_DIRECTORY}/")
  if(ARG_RECURSE)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${ARG_GLOB})
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${ARG_GLOB})
  endif()
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${ex}")
  endforeach()
  if(NOT sources)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_LINK} ${ARG_PUBLIC})
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_LINK} ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
  # A library that links nothing uses neither header and would not have fmt's
  # definitions the header was made with; everything else reaches zephrin_base.
  if(ARG_LINK OR ARG_PUBLIC OR ARG_PRIVATE)
    zephrin_use_pch(${name})
  endif()
endfunction()

# One library per feature folder of a layer: src/<layer>/<folder> becomes
# zephrin_<layer>_<folder>. The line for a folder says what it links:
#   zephrin_feature(core fs PUBLIC zephrin_shell PRIVATE zephrin_core_webview_resources)
# A folder that has no line yet is still built (see zephrin_feature_aggregate).
function(zephrin_feature layer folder)
  zephrin_library(zephrin_${layer}_${folder} RECURSE DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${folder} ${ARGN})
endfunction()

# The layer's aggregate, zephrin_<layer>: an INTERFACE library linking every feature
# library of the layer, for the program and for tests that want all of it. A feature
# folder without its zephrin_feature line is built here, linking DEFAULT (the layers
# below), so that a new folder builds at once; its line then narrows that.
function(zephrin_feature_aggregate layer)
  cmake_parse_arguments(ARG "" "" "DEFAULT" ${ARGN})
  file(GLOB children CONFIGURE_DEPENDS LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  add_library(zephrin_${layer} INTERFACE)
  target_include_directories(zephrin_${layer} INTERFACE ${PROJECT_SOURCE_DIR}/src)
  foreach(child IN LISTS children)
    if(NOT IS_DIRECTORY ${child})
      continue()
    endif()
    get_filename_component(folder ${child} NAME)
    set(feature zephrin_${layer}_${folder})
    if(NOT TARGET ${feature})
      message(STATUS "${feature}: no zephrin_feature line in src/${layer}/CMakeLists.txt; linking ${ARG_DEFAULT}")
      zephrin_feature(${layer} ${folder} PUBLIC ${ARG_DEFAULT})
    endif()
    target_link_libraries(zephrin_${layer} INTERFACE ${feature})
  endforeach()
endfunction()

# One GoogleTest binary per test folder; every case is its own CTest entry with a timeout.
function(zephrin_tests name)
  cmake_parse_arguments(ARG "RECURSE" "TIMEOUT;DIRECTORY" "LINK" ${ARGN})
  if(NOT ARG_DIRECTORY)
    set(ARG_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  if(ARG_RECURSE)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${ARG_DIRECTORY}/*_test.cpp)
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${ARG_DIRECTORY}/*_test.cpp)
  endif()
  if(NOT sources)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_LINK} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE ZEPHRIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ZEPHRIN_BINARY_DIR="${PROJECT_BINARY_DIR}")
  zephrin_use_pch(${name})
  # Every test case is a start of its own binary, and a position-independent binary
  # spends its start in the dynamic loader: about 930,000 relative relocations in a
  # sanitizer build's test program, some 40 % of the CPU time of a case that does
  # little. Nothing ships these programs, so they load at a fixed address.
  target_link_options(${name} PRIVATE -no-pie)
  if(NOT ZEPHRIN_OPTIMISE_TESTS)
    target_compile_options(${name} PRIVATE -O0)
  endif()
  if(TARGET zephrin_unit_tests)
    add_dependencies(zephrin_unit_tests ${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS unit)
endfunction()

# The unit tests of a layer split by feature: tests/<layer>/<folder> becomes
# <layer>_<folder>_tests linking zephrin_<layer>_<folder> (the aggregate when there is
# no such library) and EXTRA.
function(zephrin_feature_tests layer)
  cmake_parse_arguments(ARG "" "" "EXTRA" ${ARGN})
  file(GLOB children CONFIGURE_DEPENDS LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(child IN LISTS children)
    if(NOT IS_DIRECTORY ${child})
      continue()
    endif()
    get_filename_component(folder ${child} NAME)
    set(library zephrin_${layer}_${folder})
    if(NOT TARGET ${library})
      set(library zephrin_${layer})
    endif()
    zephrin_tests(${layer}_${folder}_tests RECURSE DIRECTORY ${child} LINK ${library} ${ARG_EXTRA})
  endforeach()
endfunction()
