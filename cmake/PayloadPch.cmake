# Shared precompiled headers. Parsing the standard library (and GoogleTest in test programs) is
# about a third of the compile time of a typical translation unit here, and the same for nearly
# every one of them, so it is done once per compiler-flag set instead of once per file.
#
# GCC accepts a precompiled header only when the flags that change its content match (-fPIC vs
# -fPIE, -pthread's _REENTRANT, sanitizer and optimisation macros). Every C++ target therefore
# reuses the header of one small holder target compiled with its own flag set: library or
# program, with or without -pthread (GStreamer's pkg-config flags), GoogleTest or not. Sanitizer
# options apply to the holders as to everything else. Targets with flags of their own
# (-fvisibility, -w) or no C++ sources keep their normal compile. -Winvalid-pch (added by CMake)
# turns any remaining mismatch into a warning. PAYLOAD_PRECOMPILED_HEADERS=OFF compiles without.
#
# Only headers most files include anyway, and none that do work at start-up (<iostream>) or whose
# meaning depends on macros set per file (<cassert>).
option(PAYLOAD_PRECOMPILED_HEADERS "Precompile the standard library and GoogleTest headers" ON)

set(PAYLOAD_PCH_STD_HEADERS
  <algorithm> <any> <array> <atomic> <chrono> <cmath> <condition_variable> <cstddef> <cstdint>
  <cstdio> <cstdlib> <cstring> <deque> <exception> <functional> <iomanip> <istream> <limits>
  <list> <map> <memory> <mutex> <optional> <ostream> <set> <sstream> <stdexcept> <string>
  <string_view> <system_error> <thread> <tuple> <type_traits> <unordered_map> <utility>
  <variant> <vector>)
set(PAYLOAD_PCH_TEST_HEADERS ${PAYLOAD_PCH_STD_HEADERS} <gtest/gtest.h>)

# _payload_pch_links(target out pthread_out): every target reached through the link interface of
# target, and whether one of them brings -pthread.
function(_payload_pch_links target out pthread_out)
  set(seen)
  set(pthread OFF)
  set(queue ${target})
  while(queue)
    list(POP_FRONT queue t)
    if(NOT TARGET ${t} OR t IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(type ${t} TYPE)
    set(libs)
    if(NOT type STREQUAL "INTERFACE_LIBRARY" AND t STREQUAL target)
      get_target_property(direct ${t} LINK_LIBRARIES)
      if(direct)
        list(APPEND libs ${direct})
      endif()
    endif()
    get_target_property(iface ${t} INTERFACE_LINK_LIBRARIES)
    if(iface)
      list(APPEND libs ${iface})
    endif()
    foreach(lib IN LISTS libs)
      # $<LINK_ONLY:x> brings no compile flags; $<BUILD_INTERFACE:x> does.
      if(lib MATCHES "^\\$<LINK_ONLY:")
        continue()
      endif()
      string(REGEX REPLACE "^\\$<BUILD_INTERFACE:(.*)>$" "\\1" lib "${lib}")
      if(lib MATCHES "^PkgConfig::(.+)$" AND NOT TARGET ${lib})
        # pkg-config targets are visible in their own directory only; their flags are cached.
        if("${${CMAKE_MATCH_1}_CFLAGS_OTHER}" MATCHES "(^|;)-pthread(;|$)")
          set(pthread ON)
        endif()
      elseif(TARGET ${lib})
        get_target_property(aliased ${lib} ALIASED_TARGET)
        if(aliased)
          set(lib ${aliased})
        endif()
        list(APPEND queue ${lib})
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
  set(${pthread_out} ${pthread} PARENT_SCOPE)
endfunction()

# _payload_pch_holder(name IS_PROGRAM PTHREAD GTEST): the target whose precompiled header the
# targets of that flag set reuse.
function(_payload_pch_holder name is_program pthread gtest)
  add_library(${name} OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch/holder.cpp)
  if(is_program)
    # Programs compile with -fPIE, libraries with -fPIC; the header must match.
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${name} PRIVATE ${CMAKE_CXX_COMPILE_OPTIONS_PIE})
  endif()
  if(pthread)
    target_compile_options(${name} PRIVATE -pthread)
  endif()
  if(gtest)
    target_link_libraries(${name} PRIVATE GTest::gtest)
    target_precompile_headers(${name} PRIVATE ${PAYLOAD_PCH_TEST_HEADERS})
  else()
    target_precompile_headers(${name} PRIVATE ${PAYLOAD_PCH_STD_HEADERS})
  endif()
endfunction()

function(_payload_pch_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _payload_pch_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# payload_apply_precompiled_headers(): called once after every package is added.
function(payload_apply_precompiled_headers)
  if(NOT PAYLOAD_PRECOMPILED_HEADERS OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  _payload_pch_targets(${PROJECT_SOURCE_DIR} targets)
  set(holders)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY|STATIC_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    get_target_property(sources ${t} SOURCES)
    if(NOT sources MATCHES "\\.(cpp|cc|cxx)(;|$)")
      continue()
    endif()
    get_target_property(options ${t} COMPILE_OPTIONS)
    if(options MATCHES "-fvisibility|(^|;)-w(;|$)|-fno-exceptions|-fno-rtti|-std=")
      continue()
    endif()
    get_target_property(pic ${t} POSITION_INDEPENDENT_CODE)
    if(NOT pic)
      continue()
    endif()
    _payload_pch_links(${t} linked pthread)
    set(gtest OFF)
    foreach(lib IN LISTS linked)
      get_target_property(iopts ${lib} INTERFACE_COMPILE_OPTIONS)
      if(iopts MATCHES "(^|;)-pthread(;|$)")
        set(pthread ON)
      endif()
      if(lib MATCHES "^GTest::(gtest|gmock)$")
        set(gtest ON)
      endif()
    endforeach()
    if(type STREQUAL "EXECUTABLE")
      set(kind program)
    else()
      set(kind library)
      set(gtest OFF)  # GoogleTest is precompiled for test programs only
    endif()
    set(holder payload_pch_${kind})
    if(pthread)
      string(APPEND holder _pthread)
    endif()
    if(gtest)
      string(APPEND holder _gtest)
    endif()
    if(NOT holder IN_LIST holders)
      list(APPEND holders ${holder})
      if(kind STREQUAL "program")
        _payload_pch_holder(${holder} ON ${pthread} ${gtest})
      else()
        _payload_pch_holder(${holder} OFF ${pthread} ${gtest})
      endif()
    endif()
    target_precompile_headers(${t} REUSE_FROM ${holder})
  endforeach()
endfunction()
