# Common build settings: compiler cache, warnings, sanitizers, tests and the ament-style prefix.

set(PAYLOAD_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
# Compiler and assembler talk through a pipe instead of temporary files: a few per cent less
# compile time, same output.
add_compile_options(-pipe)
if(PAYLOAD_WERROR)
  add_compile_options(-Werror)
endif()

if(PAYLOAD_SANITIZE_ADDRESS AND PAYLOAD_SANITIZE_THREAD)
  message(FATAL_ERROR "AddressSanitizer and ThreadSanitizer cannot be combined")
endif()
if(PAYLOAD_SANITIZE_ADDRESS)
  # float-cast-overflow is not part of GCC's "undefined" group: a float from the outside that
  # does not fit its integer type must be caught too.
  add_compile_options(-fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined,float-cast-overflow)
  add_link_options(-fsanitize=address,undefined,float-cast-overflow)
  # GCC 12's flow analysis misreads the instrumented code: <regex> and bounded copies from short
  # constant strings draw maybe-uninitialized, array-bounds and stringop-overread warnings that
  # the normal build does not give. The normal build keeps them, and here the sanitizer checks
  # the accesses.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-maybe-uninitialized>
      $<$<COMPILE_LANGUAGE:CXX>:-Wno-array-bounds> $<$<COMPILE_LANGUAGE:CXX>:-Wno-stringop-overread>)
  endif()
endif()
if(PAYLOAD_SANITIZE_THREAD)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# The build tree doubles as an ament-style prefix: shared libraries in lib/, programs in bin/,
# package markers, package.xml files and resource-index entries in share/. Plugin discovery
# (pluginlib, ament_index_cpp) therefore works on the build tree with AMENT_PREFIX_PATH set to it.
set(PAYLOAD_PREFIX ${CMAKE_BINARY_DIR}/prefix)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${PAYLOAD_PREFIX}/lib)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PAYLOAD_PREFIX}/bin)
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/archive)
set(CMAKE_BUILD_RPATH ${PAYLOAD_PREFIX}/lib)
set(CMAKE_INSTALL_RPATH "$ORIGIN/../lib")
include(GNUInstallDirs)

# ThreadSanitizer builds: every program carries a small support object that makes the timed locks
# of Fast DDS visible to the runtime (see cmake/sanitizer/tsan_support.cpp). It must be in the
# program itself: only there do its definitions come before those of libtsan and libc.
if(PAYLOAD_SANITIZE_THREAD)
  add_library(payload_tsan_support OBJECT ${CMAKE_CURRENT_LIST_DIR}/sanitizer/tsan_support.cpp)
  set(is_program "$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>")
  link_libraries("$<${is_program}:payload_tsan_support>" "$<${is_program}:${CMAKE_DL_LIBS}>")
endif()

# Every program carries the handler of failed assertions that passes over one known race of
# Debian's Fast DDS build (see cmake/program/fastdds_assert_guard.cpp). Like the support object
# above it must be in the program itself.
add_library(payload_fastdds_assert_guard OBJECT ${CMAKE_CURRENT_LIST_DIR}/program/fastdds_assert_guard.cpp)
link_libraries("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:payload_fastdds_assert_guard>"
  "$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:${CMAKE_DL_LIBS}>")

if(PAYLOAD_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
  # Every test program says where it hangs before CTest stops it (cmake/test/hang_report.cpp),
  # and which of its cases could not run for want of a test dependency
  # (cmake/test/missing_dependency.cpp).
  add_library(payload_hang_report OBJECT ${CMAKE_CURRENT_LIST_DIR}/test/hang_report.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test/missing_dependency.cpp)
  target_include_directories(payload_hang_report PRIVATE ${CMAKE_CURRENT_LIST_DIR}/test/include)
  target_link_libraries(payload_hang_report PRIVATE GTest::gtest)
  # Helpers every test may use (`payload_test/wait.hpp`: waiting for an event with a bound;
  # `payload_test/missing_dependency.hpp`: PAYLOAD_SKIP_MISSING_DEPENDENCY()).
  add_library(payload_test_support INTERFACE)
  target_include_directories(payload_test_support INTERFACE ${CMAKE_CURRENT_LIST_DIR}/test/include)
  # What a test names in LIBS to say PAYLOAD_SKIP_MISSING_DEPENDENCY(): the same headers.
  add_library(payload_test_dependency INTERFACE)
  target_link_libraries(payload_test_dependency INTERFACE payload_test_support)
endif()

# Precompiled headers for the test and benchmark programs. GoogleTest, GoogleMock and the ROS
# client headers were parsed again in every batch of every test program (the test programs are
# nearly half of a clean build). They are precompiled once per kind of program, with that kind's
# own flags, and every program reuses one: a test program the GoogleTest header, or the one that
# adds rclcpp when it links rclcpp; a benchmark the standard library's, or the one with rclcpp.
# A precompiled header is used only by compiles with its flags (optimisation, debug information,
# position-independent code for a program, the macros of -pthread): the hosts below are
# compiled as the programs are, and every program gets -pthread. OFF parses the headers' text
# in every batch again.
option(PAYLOAD_PROGRAM_PCH "Precompiled headers for the test and benchmark programs" ON)
# Compiler caches refuse a compile that uses a precompiled header unless told that the header
# cannot hide a change of __DATE__, __TIME__ or of a macro (it is rebuilt when its text changes):
# the programs and the hosts are compiled through the cache with that setting.
if(CCACHE_PROGRAM)
  set(PAYLOAD_PCH_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros
    ${CCACHE_PROGRAM})
endif()
set(PAYLOAD_PCH_STD_HEADERS <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <functional>
  <map> <memory> <mutex> <optional> <sstream> <string> <thread> <vector>)

function(_payload_use_pch_launcher target)
  if(PAYLOAD_PCH_LAUNCHER)
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER "${PAYLOAD_PCH_LAUNCHER}")
  endif()
endfunction()

# True in `out` when `target` links `wanted`, directly or through the libraries it links.
function(_payload_links_to out target wanted)
  set(seen)
  set(todo ${target})
  while(todo)
    list(POP_FRONT todo t)
    if(t STREQUAL wanted)
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    if(NOT TARGET ${t} OR t IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(type ${t} TYPE)
    get_target_property(libs ${t} INTERFACE_LINK_LIBRARIES)
    if(libs)
      list(APPEND todo ${libs})
    endif()
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(libs ${t} LINK_LIBRARIES)
      if(libs)
        list(APPEND todo ${libs})
      endif()
    endif()
  endwhile()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# _payload_use_pch(NAME KIND test|benchmark LIBS ...): NAME reuses the precompiled header of its
# kind (with rclcpp when one of LIBS links it); the host is made at its first use.
function(_payload_use_pch name)
  cmake_parse_arguments(ARG "" "KIND" "LIBS" ${ARGN})
  if(NOT PAYLOAD_PROGRAM_PCH)
    return()
  endif()
  target_compile_options(${name} PRIVATE -pthread)
  _payload_use_pch_launcher(${name})
  set(ros FALSE)
  if(TARGET rclcpp)
    foreach(lib IN LISTS ARG_LIBS)
      _payload_links_to(ros ${lib} rclcpp)
      if(ros)
        break()
      endif()
    endforeach()
  endif()
  set(host payload_${ARG_KIND}_pch)
  if(ros)
    set(host ${host}_ros)
  endif()
  if(NOT TARGET ${host})
    add_library(${host} OBJECT ${PAYLOAD_CMAKE_DIR}/program/pch_host.cpp)
    set_target_properties(${host} PROPERTIES POSITION_INDEPENDENT_CODE OFF UNITY_BUILD OFF)
    target_compile_options(${host} PRIVATE -fPIE -pthread)
    _payload_use_pch_launcher(${host})
    set(headers ${PAYLOAD_PCH_STD_HEADERS})
    if(ARG_KIND STREQUAL "test")
      target_compile_options(${host} PRIVATE $<$<CONFIG:RelWithDebInfo>:-O0>)
      target_link_libraries(${host} PRIVATE GTest::gtest GTest::gmock)
      list(APPEND headers <gtest/gtest.h> <gmock/gmock.h>)
    endif()
    if(ros)
      target_link_libraries(${host} PRIVATE rclcpp)
      list(APPEND headers <rclcpp/rclcpp.hpp>)
    endif()
    target_precompile_headers(${host} PRIVATE ${headers})
  endif()
  target_precompile_headers(${name} REUSE_FROM ${host})
endfunction()

# Environment every test gets: the build prefix as the ament prefix.
set(PAYLOAD_TEST_ENV
  "AMENT_PREFIX_PATH=${PAYLOAD_PREFIX}"
  "PAYLOAD_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
  "PAYLOAD_BINARY_DIR=${CMAKE_BINARY_DIR}"
  # ROS tests run on the in-process transport so that parallel tests never meet over DDS;
  # cross-process tests choose DDS and a domain of their own.
  "PAYLOAD_ROS_TRANSPORT=in_process"
  # As deploy/run.sh: no OpenBLAS workers spinning beside every short test process.
  "OPENBLAS_NUM_THREADS=1")
if(PAYLOAD_SANITIZE_ADDRESS)
  list(APPEND PAYLOAD_TEST_ENV "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/sanitizer/lsan.supp")
endif()
# ThreadSanitizer runs compute-heavy tests (the trackers' scenes) several times slower, more so
# beside other tests: their time limits grow with it.
set(PAYLOAD_TEST_TIMEOUT_SCALE 1)
if(PAYLOAD_SANITIZE_THREAD)
  set(PAYLOAD_TEST_TIMEOUT_SCALE 3)
endif()
# GStreamer scans plugins in-process in sanitizer builds: its uninstrumented scanner program
# cannot load the instrumented plugins, and would blacklist them (no encoder, no video).
if(PAYLOAD_SANITIZE_ADDRESS OR PAYLOAD_SANITIZE_THREAD)
  list(APPEND PAYLOAD_TEST_ENV "GST_REGISTRY_FORK=no")
endif()

# payload_add_gtest(NAME SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s] [ENV k=v ...]
#                   [GROUPS group=filter ...] [CPU_BOUND])
# One GoogleTest executable registered as one CTest test (cheap to register; a test runs its
# cases in one process so shared fixtures stay cheap). With GROUPS the program is registered
# once per group instead, as NAME_group running the cases of the gtest filter, so that the long
# groups of one program run side by side. CPU_BOUND: it keeps a core or more busy for tens of
# seconds (payload_after_live_tests, below).
function(payload_add_gtest name)
  if(NOT PAYLOAD_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "CPU_BOUND" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV;GROUPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  # Test programs are built for a short build rather than top speed: unoptimised, the test files
  # (nearly half of a clean build) compile in about 30 % less CPU time than at -O1, and their own
  # code is calls and checks. The libraries they test, where the work is, keep -O2.
  target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo>:-O0>)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main
    payload_hang_report payload_test_support)
  _payload_use_pch(${name} KIND test LIBS ${ARG_LIBS})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * ${PAYLOAD_TEST_TIMEOUT_SCALE}")
  # Read by the hang report, which speaks shortly before CTest stops the program.
  list(APPEND ARG_ENV "PAYLOAD_TEST_TIMEOUT=${ARG_TIMEOUT}")
  set(entries)
  if(ARG_GROUPS)
    set(filters)
    foreach(group IN LISTS ARG_GROUPS)
      string(FIND "${group}" "=" split)
      string(SUBSTRING "${group}" 0 ${split} groupName)
      math(EXPR filterStart "${split} + 1")
      string(SUBSTRING "${group}" ${filterStart} -1 filter)
      if(filter MATCHES "-")
        message(FATAL_ERROR "payload_add_gtest(${name}): group ${groupName} has a negative filter")
      endif()
      add_test(NAME ${name}_${groupName} COMMAND ${name} --gtest_brief=1 --gtest_filter=${filter})
      list(APPEND entries ${name}_${groupName})
      list(APPEND filters ${filter})
    endforeach()
    # A case that no group's filter names would never run: listing the program's cases outside
    # every group must name none (gtest lists a case indented by two spaces).
    list(JOIN filters ":" grouped)
    add_test(NAME ${name}_ungrouped
      COMMAND ${name} --gtest_list_tests --gtest_filter=-${grouped})
    set_tests_properties(${name}_ungrouped PROPERTIES TIMEOUT 60
      ENVIRONMENT "${PAYLOAD_TEST_ENV};${ARG_ENV};PAYLOAD_TEST_TIMEOUT=60"
      FAIL_REGULAR_EXPRESSION "\n  [A-Za-z0-9_]")
  else()
    add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
    set(entries ${name})
  endif()
  # A program whose cases passed but some could not run (payload_test/missing_dependency.hpp)
  # is reported skipped, not passed.
  # COST: a tree that has no timings of its own yet (a fresh clone, CI) starts the programs with
  # the longest limits first, so that a long scene test does not begin last on a two-core machine.
  set_tests_properties(${entries} PROPERTIES TIMEOUT ${ARG_TIMEOUT} COST ${ARG_TIMEOUT}
    ENVIRONMENT "${PAYLOAD_TEST_ENV};${ARG_ENV}"
    SKIP_REGULAR_EXPRESSION "\\[ SKIPPED: missing test dependency \\]")
  if(ARG_LABELS)
    set_tests_properties(${entries} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
  if(ARG_CPU_BOUND)
    payload_after_live_tests(${entries})
  endif()
endfunction()

# payload_add_gtest_run(NAME PROGRAM target [TIMEOUT s] [ENV k=v ...] ARGS ...): one more CTest
# entry of a program that payload_add_gtest made (some of its cases again, with another
# environment), with the tests' environment and a hang report timed to this entry's own limit.
function(payload_add_gtest_run name)
  cmake_parse_arguments(ARG "" "PROGRAM;TIMEOUT" "ENV;ARGS" ${ARGN})
  if(NOT TARGET ${ARG_PROGRAM})
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * ${PAYLOAD_TEST_TIMEOUT_SCALE}")
  add_test(NAME ${name} COMMAND ${ARG_PROGRAM} --gtest_brief=1 ${ARG_ARGS})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "${PAYLOAD_TEST_ENV};${ARG_ENV};PAYLOAD_TEST_TIMEOUT=${ARG_TIMEOUT}"
    SKIP_REGULAR_EXPRESSION "\\[ SKIPPED: missing test dependency \\]")
endfunction()

# payload_live_test(TESTS name ... PROCESSORS n SECONDS s): tests that encode or decode live video
# at its real pace and count or time what came (docs/testing.md, "Live video beside other
# tests"). Their time is the video's real time, a tenth to a third of a core, so they run beside
# each other and beside the light tests, not alone: each takes `n` of CTest's -j slots, and
# they start before every other test, the longest (`s`, its seconds alone) first (COST above
# any time limit). The CPU-bound tests (payload_add_gtest's CPU_BOUND) wait until they have
# ended. Where -j is at most `n` each runs alone (CTest gives a test that asks for more slots
# than there are all of them, once all are free).
# Named here because a CPU-bound test may be registered before them (the scene set's folder).
set(PAYLOAD_LIVE_TESTS
  server_streaming_backend_test_paced_rates server_streaming_backend_test_paced_viewers
  server_streaming_node_test_paced server_streaming_node_test_rebuild
  video_recorder_pipeline_test video_recorder_node_test_paced
  video_recorder_process_test stanag_interface_stream_test render_container_test)
function(payload_live_test)
  cmake_parse_arguments(ARG "" "PROCESSORS;SECONDS" "TESTS" ${ARGN})
  math(EXPR cost "100000 + ${ARG_SECONDS}")
  foreach(test IN LISTS ARG_TESTS)
    if(NOT test IN_LIST PAYLOAD_LIVE_TESTS)
      message(FATAL_ERROR "payload_live_test(${test}): add it to PAYLOAD_LIVE_TESTS, so that the "
        "CPU-bound tests wait for it")
    endif()
    if(TEST ${test})
      set_tests_properties(${test} PROPERTIES PROCESSORS ${ARG_PROCESSORS} COST ${cost})
    endif()
  endforeach()
endfunction()

# The tests that run trackers over synthetic scenes for tens of seconds on a core or more each
# (and lint's clang-tidy runs) start once the live video tests have ended: beside them, on a
# loaded machine, they starved the live encoders (missing pictures, late packets, time-outs).
# DEPENDS only orders: a run without the live tests starts them at once.
function(payload_after_live_tests)
  foreach(test IN LISTS ARGN)
    set_property(TEST ${test} APPEND PROPERTY DEPENDS ${PAYLOAD_LIVE_TESTS})
  endforeach()
endfunction()

# payload_add_benchmark(NAME SOURCES ... LIBS ...): built with the project, never run by ctest.
function(payload_add_benchmark name)
  if(NOT PAYLOAD_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/benchmarks)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  _payload_use_pch(${name} KIND benchmark LIBS ${ARG_LIBS})
  # Benchmarks that drive test fixtures share the tests' helpers (built with the tests only).
  if(TARGET payload_test_support)
    target_link_libraries(${name} PRIVATE payload_test_support)
  endif()
endfunction()

# payload_add_component(TARGET SOURCES src ... NODES class ... [PACKAGE pkg] [PUBLIC lib ...]
#                       [PRIVATE lib ...] [PUBLIC_HEADERS]): a component library as every node
# package builds it: the shared library, linked as given, installed in lib/, and its node classes
# registered in the package's "rclcpp_components" resource (default package: the folder's name),
# where a component container finds them. PUBLIC_HEADERS puts the folder's include/ in the
# library's interface and installs it.
function(payload_add_component target)
  cmake_parse_arguments(ARG "PUBLIC_HEADERS" "PACKAGE" "SOURCES;NODES;PUBLIC;PRIVATE" ${ARGN})
  if(NOT ARG_SOURCES OR NOT ARG_NODES)
    message(FATAL_ERROR "payload_add_component(${target}): SOURCES and NODES are required")
  endif()
  add_library(${target} SHARED ${ARG_SOURCES})
  if(ARG_PUBLIC_HEADERS)
    target_include_directories(${target} PUBLIC
      $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:include>)
    install(DIRECTORY include/ DESTINATION include)
  endif()
  target_link_libraries(${target} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
  install(TARGETS ${target} LIBRARY DESTINATION lib)
  if(ARG_PACKAGE)
    rclcpp_components_register_nodes(${target} ${ARG_NODES} PACKAGE ${ARG_PACKAGE})
  else()
    rclcpp_components_register_nodes(${target} ${ARG_NODES})
  endif()
endfunction()

# payload_add_plugin(TARGET HOST algomanager|render SOURCES src ... CLASSES class ...
#                    [OUTPUT_NAME name] [PACKAGE pkg] [PUBLIC lib ...] [PRIVATE lib ...]): a plugin
# library as every plugin package builds it: the shared library (lib<OUTPUT_NAME>.so, default the
# target's name), linked as given, installed in lib/, and its classes described for the host's
# pluginlib loader (the algorithm manager's IAlgoPlugin, the render node's IRenderPlugin) in the
# package's plugin description (default package: the folder's name).
function(payload_add_plugin target)
  cmake_parse_arguments(ARG "" "HOST;OUTPUT_NAME;PACKAGE" "SOURCES;CLASSES;PUBLIC;PRIVATE" ${ARGN})
  if(ARG_HOST STREQUAL "algomanager")
    set(base IAlgoPlugin)
  elseif(ARG_HOST STREQUAL "render")
    set(base IRenderPlugin)
  else()
    message(FATAL_ERROR "payload_add_plugin(${target}): HOST must be algomanager or render")
  endif()
  if(NOT ARG_SOURCES OR NOT ARG_CLASSES)
    message(FATAL_ERROR "payload_add_plugin(${target}): SOURCES and CLASSES are required")
  endif()
  add_library(${target} SHARED ${ARG_SOURCES})
  if(ARG_OUTPUT_NAME)
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${ARG_OUTPUT_NAME})
  endif()
  target_link_libraries(${target} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
  if(NOT ARG_PACKAGE)
    get_filename_component(ARG_PACKAGE ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  endif()
  payload_export_pluginlib_classes(TARGET ${target} PACKAGE ${ARG_PACKAGE} BASE_CLASS ${base}
    CLASSES ${ARG_CLASSES})
endfunction()

# payload_ament_package(NAME [PACKAGE_XML file]): registers a package in the build prefix and the
# install tree: share/ament_index/resource_index/packages/<name> and share/<name>/package.xml.
function(payload_ament_package name)
  cmake_parse_arguments(ARG "" "PACKAGE_XML" "" ${ARGN})
  file(MAKE_DIRECTORY ${PAYLOAD_PREFIX}/share/ament_index/resource_index/packages)
  file(WRITE ${PAYLOAD_PREFIX}/share/ament_index/resource_index/packages/${name} "")
  if(ARG_PACKAGE_XML)
    configure_file(${ARG_PACKAGE_XML} ${PAYLOAD_PREFIX}/share/${name}/package.xml COPYONLY)
  else()
    file(WRITE ${PAYLOAD_PREFIX}/share/${name}/package.xml
"<?xml version=\"1.0\"?>
<package format=\"3\">
  <name>${name}</name>
  <version>${PROJECT_VERSION}</version>
  <description>${name}</description>
  <maintainer email=\"payload@localhost\">payload team</maintainer>
  <license>Proprietary</license>
  <export><build_type>ament_cmake</build_type></export>
</package>
")
  endif()
  install(FILES ${PAYLOAD_PREFIX}/share/ament_index/resource_index/packages/${name}
    DESTINATION share/ament_index/resource_index/packages)
  install(FILES ${PAYLOAD_PREFIX}/share/${name}/package.xml DESTINATION share/${name})
endfunction()

# payload_ament_resource(TYPE type NAME name [CONTENT text]): one resource-index entry.
function(payload_ament_resource)
  cmake_parse_arguments(ARG "" "TYPE;NAME;CONTENT" "" ${ARGN})
  set(dir ${PAYLOAD_PREFIX}/share/ament_index/resource_index/${ARG_TYPE})
  file(MAKE_DIRECTORY ${dir})
  file(WRITE ${dir}/${ARG_NAME} "${ARG_CONTENT}")
  install(FILES ${dir}/${ARG_NAME} DESTINATION share/ament_index/resource_index/${ARG_TYPE})
endfunction()

# payload_share_files(PACKAGE pkg FILES ... [DESTINATION subdir]): copies data files into
# share/<pkg>/ of the build prefix and installs them there.
function(payload_share_files)
  cmake_parse_arguments(ARG "" "PACKAGE;DESTINATION" "FILES" ${ARGN})
  set(dest share/${ARG_PACKAGE})
  if(ARG_DESTINATION)
    set(dest ${dest}/${ARG_DESTINATION})
  endif()
  foreach(f IN LISTS ARG_FILES)
    get_filename_component(fname ${f} NAME)
    configure_file(${f} ${PAYLOAD_PREFIX}/${dest}/${fname} COPYONLY)
  endforeach()
  install(FILES ${ARG_FILES} DESTINATION ${dest})
endfunction()

# payload_require(MODULE [TARGETS target ...] [COMMANDS command ...]): what a module needs of the
# tree itself. A missing in-tree target or command is a typo or a folder out of dependency order,
# so it stops the configuration; it never turns the module off quietly. Only an optional outside
# dependency may turn something off, through payload_turn_off.
function(payload_require module)
  cmake_parse_arguments(ARG "" "" "TARGETS;COMMANDS" ${ARGN})
  set(missing)
  foreach(t IN LISTS ARG_TARGETS)
    if(NOT TARGET ${t})
      list(APPEND missing "target ${t}")
    endif()
  endforeach()
  foreach(c IN LISTS ARG_COMMANDS)
    if(NOT COMMAND ${c})
      list(APPEND missing "command ${c}")
    endif()
  endforeach()
  if(missing)
    list(JOIN missing ", " text)
    message(FATAL_ERROR "${module} needs ${text} of this tree, not defined at this point: check "
                        "the name and the order of PAYLOAD_PACKAGE_DIRS in the top CMakeLists.txt")
  endif()
endfunction()

# payload_turn_off(WHAT REASON): WHAT is not built because an optional outside dependency is
# missing; said now and again in the summary at the end of the configuration.
function(payload_turn_off what reason)
  message(STATUS "${what}: not built (${reason})")
  set_property(GLOBAL APPEND PROPERTY PAYLOAD_TURNED_OFF "${what}: ${reason}")
endfunction()

# The configuration's last words: what was turned off and why.
function(payload_print_turned_off)
  get_property(off GLOBAL PROPERTY PAYLOAD_TURNED_OFF)
  if(off)
    list(LENGTH off count)
    message(STATUS "Turned off (${count}, optional outside dependencies missing):")
    foreach(line IN LISTS off)
      message(STATUS "  ${line}")
    endforeach()
  else()
    message(STATUS "Turned off: nothing; every module is built")
  endif()
endfunction()

# payload_add_fuzzer(NAME SOURCES ... [INCLUDES dir ...] [FLAGS ...] [OBJECTS group ...] [RUNS n]
# [SECONDS s]): a libFuzzer target built with clang++ (-fsanitize=fuzzer,address,undefined) next
# to the normal build, and a ctest entry that runs it briefly. Skipped with a message when
# clang++ or its fuzzer runtime is missing. Sources are compiled directly, so they must not need
# generated headers other than those under INCLUDES. OBJECTS links groups of
# payload_add_fuzz_objects.
find_program(PAYLOAD_CLANGXX NAMES clang++ clang++-14)
set(PAYLOAD_FUZZ_COMPILE_FLAGS -std=c++17 -O1 -gline-tables-only -fno-sanitize-recover=undefined)

# The sources of `srcs` as one file of includes in unity builds (they share most of their
# headers), else as they are: the list to compile, in `out`.
function(_payload_fuzz_compiled out name)
  set(srcs)
  foreach(s IN LISTS ARGN)
    get_filename_component(abs ${s} ABSOLUTE)
    list(APPEND srcs ${abs})
  endforeach()
  if(PAYLOAD_UNITY_BUILD)
    set(unity)
    foreach(s IN LISTS srcs)
      string(APPEND unity "#include \"${s}\"\n")
    endforeach()
    set(unityFile ${CMAKE_BINARY_DIR}/fuzz/${name}_unity.cpp)
    file(CONFIGURE OUTPUT ${unityFile} CONTENT "${unity}" @ONLY)
    set(${out} ${unityFile} PARENT_SCOPE)
  else()
    set(${out} ${srcs} PARENT_SCOPE)
  endif()
endfunction()

# The caller's ARG_SOURCES made absolute (`srcs`), what of them to compile (`compiled`), its
# ARG_INCLUDES as flags (`incs`) and the headers under them (`headers`), for a fuzz target or a
# group of fuzz objects named `name`. The custom commands depend on the source tree's headers
# there: a header that changes a type's layout would otherwise leave objects built against the
# old one (generated directories are left out; a new header needs a new configure).
macro(_payload_fuzz_inputs name)
  set(srcs)
  foreach(s IN LISTS ARG_SOURCES)
    get_filename_component(abs ${s} ABSOLUTE)
    list(APPEND srcs ${abs})
  endforeach()
  _payload_fuzz_compiled(compiled ${name} ${srcs})
  set(incs)
  set(headers)
  foreach(i IN LISTS ARG_INCLUDES)
    get_filename_component(abs ${i} ABSOLUTE)
    list(APPEND incs -I${abs})
    string(FIND "${abs}/" "${CMAKE_BINARY_DIR}/" generated)
    if(NOT generated EQUAL 0)
      file(GLOB_RECURSE found ${abs}/*.h ${abs}/*.hpp)
      list(APPEND headers ${found})
    endif()
  endforeach()
endmacro()

# payload_add_fuzz_objects(GROUP SOURCES ... [INCLUDES dir ...] [FLAGS ...]): sources several
# fuzz targets compile in (sw_utility's, say), compiled once with the fuzz targets'
# instrumentation into an object the targets that name GROUP in OBJECTS link.
function(payload_add_fuzz_objects group)
  if(NOT PAYLOAD_BUILD_TESTS OR NOT PAYLOAD_CLANGXX)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;INCLUDES;FLAGS" ${ARGN})
  _payload_fuzz_inputs(${group})
  set(out ${CMAKE_BINARY_DIR}/fuzz/objects/${group}.o)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/fuzz/objects
    COMMAND ${PAYLOAD_CLANGXX} ${PAYLOAD_FUZZ_COMPILE_FLAGS} -fsanitize=fuzzer-no-link,address,undefined
            ${incs} ${ARG_FLAGS} -c ${compiled} -o ${out}
    DEPENDS ${srcs} ${compiled} ${headers}
    COMMENT "Building fuzz objects ${group} with clang"
    VERBATIM)
  add_custom_target(${group} DEPENDS ${out})
  set_property(GLOBAL PROPERTY PAYLOAD_FUZZ_OBJECTS_${group} ${out})
endfunction()
function(payload_add_fuzzer name)
  if(NOT PAYLOAD_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "RUNS;SECONDS" "SOURCES;INCLUDES;FLAGS;OBJECTS" ${ARGN})
  if(NOT PAYLOAD_CLANGXX)
    payload_turn_off("fuzz target ${name}" "clang++ not found")
    return()
  endif()
  if(NOT ARG_RUNS)
    set(ARG_RUNS 20000)
  endif()
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 10)
  endif()
  set(out ${CMAKE_BINARY_DIR}/fuzz/${name})
  _payload_fuzz_inputs(${name})
  set(objects)
  foreach(group IN LISTS ARG_OBJECTS)
    get_property(object GLOBAL PROPERTY PAYLOAD_FUZZ_OBJECTS_${group})
    if(NOT object)
      message(FATAL_ERROR "payload_add_fuzzer(${name}): no fuzz objects ${group} defined before")
    endif()
    list(APPEND objects ${object})
  endforeach()
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/fuzz
    COMMAND ${PAYLOAD_CLANGXX} ${PAYLOAD_FUZZ_COMPILE_FLAGS} -fsanitize=fuzzer,address,undefined
            ${incs} ${compiled} ${objects} ${ARG_FLAGS} -o ${out}
    DEPENDS ${srcs} ${compiled} ${objects} ${headers}
    COMMENT "Building fuzz target ${name} with clang"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${out})
  if(ARG_OBJECTS)
    add_dependencies(${name} ${ARG_OBJECTS})
  endif()
  add_test(NAME ${name}
    COMMAND ${out} -runs=${ARG_RUNS} -max_total_time=${ARG_SECONDS} -rss_limit_mb=2048)
  set_tests_properties(${name} PROPERTIES TIMEOUT 120 LABELS fuzz
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1")
endfunction()

# Plugin export for pluginlib hosts (the hosts' own helpers wrap it).
include(${CMAKE_CURRENT_LIST_DIR}/PluginlibExport.cmake)
