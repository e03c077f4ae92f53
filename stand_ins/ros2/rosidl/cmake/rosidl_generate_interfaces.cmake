# rosidl_generate_interfaces(<pkg> <files...> [DEPENDENCIES <pkgs...>])
#
# Generates the C++ types and CDR type support of the .msg and .srv files (paths relative to the
# calling folder) of interface package <pkg>. Creates the target <pkg> (alias <pkg>::<pkg>) that
# consumers link; it carries the include folder of the generated headers and the package's
# type-support library lib<pkg>__rosidl_typesupport_cdr.so. DEPENDENCIES names the interface
# packages whose types the files use. Registers <pkg> in the ament index and installs the
# interface files to share/<pkg>/msg and share/<pkg>/srv.

get_filename_component(_rosidl_generator ${CMAKE_CURRENT_LIST_DIR}/../generator/rosidl_gen.py ABSOLUTE)
set(ROSIDL_GENERATOR ${_rosidl_generator} CACHE INTERNAL "rosidl C++ generator")

function(rosidl_generate_interfaces pkg)
  cmake_parse_arguments(ARG "" "" "DEPENDENCIES" ${ARGN})
  set(files "")
  foreach(f IN LISTS ARG_UNPARSED_ARGUMENTS)
    get_filename_component(abs ${f} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    if(NOT EXISTS ${abs})
      message(FATAL_ERROR "rosidl_generate_interfaces(${pkg}): no such interface file: ${f}")
    endif()
    list(APPEND files ${abs})
  endforeach()
  if(NOT files)
    message(FATAL_ERROR "rosidl_generate_interfaces(${pkg}): no interface files given")
  endif()
  foreach(dep IN LISTS ARG_DEPENDENCIES)
    if(NOT TARGET ${dep}__rosidl_typesupport_cdr)
      message(FATAL_ERROR
        "rosidl_generate_interfaces(${pkg}): dependency ${dep} is not an interface package "
        "built before this one")
    endif()
  endforeach()

  set(out ${CMAKE_CURRENT_BINARY_DIR}/rosidl_generated/${pkg})
  set(gen_args --package ${pkg} --output-dir ${out})
  foreach(dep IN LISTS ARG_DEPENDENCIES)
    list(APPEND gen_args --dependency ${dep})
  endforeach()
  # Listing the outputs also checks every file, so mistakes show at configure time with their line.
  execute_process(
    COMMAND /usr/bin/python3 ${ROSIDL_GENERATOR} ${gen_args} --list-outputs ${files}
    OUTPUT_VARIABLE listed ERROR_VARIABLE errors RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "rosidl_generate_interfaces(${pkg}) failed:\n${errors}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${files} ${ROSIDL_GENERATOR})
  string(REPLACE "\n" ";" outputs "${listed}")
  list(FILTER outputs EXCLUDE REGEX "^$")
  set(sources ${outputs})
  list(FILTER sources INCLUDE REGEX "\\.cpp$")

  add_custom_command(
    OUTPUT ${outputs}
    COMMAND /usr/bin/python3 ${ROSIDL_GENERATOR} ${gen_args} ${files}
    DEPENDS ${files} ${ROSIDL_GENERATOR}
    COMMENT "Generating C++ code for ROS interfaces of ${pkg}"
    VERBATIM)

  # Where the code is, for targets that compile generated sources themselves (fuzz targets).
  set_property(GLOBAL PROPERTY ROSIDL_GENERATED_DIR_${pkg} ${out})

  set(lib ${pkg}__rosidl_typesupport_cdr)
  add_library(${lib} SHARED ${sources})
  # The generated files are many small ones over the same headers: compiled in batches they
  # cost a fraction of the time. Their names are unique per interface, so batching is safe.
  set_target_properties(${lib} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
  target_include_directories(${lib} PUBLIC
    $<BUILD_INTERFACE:${out}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/${pkg}>)
  target_link_libraries(${lib} PUBLIC rosidl_typesupport_cdr)
  foreach(dep IN LISTS ARG_DEPENDENCIES)
    target_link_libraries(${lib} PUBLIC ${dep}__rosidl_typesupport_cdr)
  endforeach()

  add_library(${pkg} INTERFACE)
  target_link_libraries(${pkg} INTERFACE ${lib})
  add_library(${pkg}::${pkg} ALIAS ${pkg})

  install(TARGETS ${lib} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(DIRECTORY ${out}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${pkg})

  payload_ament_package(${pkg})
  set(index "")
  foreach(f IN LISTS files)
    get_filename_component(ext ${f} LAST_EXT)
    get_filename_component(name ${f} NAME)
    string(SUBSTRING ${ext} 1 -1 kind)
    payload_share_files(PACKAGE ${pkg} FILES ${f} DESTINATION ${kind})
    string(APPEND index "${kind}/${name}\n")
  endforeach()
  payload_ament_resource(TYPE rosidl_interfaces NAME ${pkg} CONTENT "${index}")
endfunction()
