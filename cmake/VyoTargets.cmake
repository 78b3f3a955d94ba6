# Shared build rules of the project.

# Warnings are errors in our own code (not in third-party headers).
add_library(vyo_warnings INTERFACE)
target_compile_options(vyo_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers>
  $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra -Werror>)

# Adds every direct child of DIR that has a CMakeLists.txt, so each area owns its own folder.
function(vyo_add_subdirectories_of dir)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_SOURCE_DIR}/${dir} ${CMAKE_SOURCE_DIR}/${dir}/*)
  list(SORT children)
  foreach(child ${children})
    if(EXISTS ${CMAKE_SOURCE_DIR}/${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${CMAKE_SOURCE_DIR}/${dir}/${child} ${CMAKE_BINARY_DIR}/${dir}/${child})
    endif()
  endforeach()
  if(EXISTS ${CMAKE_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${CMAKE_SOURCE_DIR}/${dir} ${CMAKE_BINARY_DIR}/${dir}/_top)
  endif()
endfunction()

# vyo_add_library(NAME OUTPUT VERSION OBJECTS obj...)
# Builds the shared library NAME from the object libraries given and a static
# twin NAME_static from the same objects, which the tests link to reach the
# internals. The shared library exports only the VYO names and binds its own
# references (functions and data) to its own definitions, so a process can
# load both libraries at once.
function(vyo_add_library name)
  cmake_parse_arguments(ARG "" "VERSION" "OBJECTS;LIBS" ${ARGN})
  # Linking an object library directly adds its objects to the target.
  string(REPLACE "." ";" parts ${ARG_VERSION})
  list(GET parts 0 major)
  add_library(${name} SHARED)
  set_target_properties(${name} PROPERTIES VERSION ${ARG_VERSION} SOVERSION ${major} LINKER_LANGUAGE CXX)
  target_link_options(${name} PRIVATE
    -Wl,-Bsymbolic
    -Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/exports.map
    -Wl,--no-undefined)
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/exports.map)
  target_link_libraries(${name} PUBLIC vyo_headers PRIVATE ${ARG_LIBS} Threads::Threads)
  foreach(o ${ARG_OBJECTS})
    target_link_libraries(${name} PRIVATE ${o})
  endforeach()

  add_library(${name}_static STATIC)
  set_target_properties(${name}_static PROPERTIES LINKER_LANGUAGE CXX)
  target_link_libraries(${name}_static PUBLIC vyo_headers ${ARG_LIBS} Threads::Threads)
  foreach(o ${ARG_OBJECTS})
    target_link_libraries(${name}_static PRIVATE ${o})
    get_target_property(inc ${o} INTERFACE_INCLUDE_DIRECTORIES)
    if(inc)
      target_include_directories(${name}_static PUBLIC ${inc})
    endif()
  endforeach()
endfunction()

# vyo_add_test(NAME SOURCES src... LIBS lib...)
function(vyo_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/common)
  target_link_libraries(${name} PRIVATE vyo_warnings ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 ${ARG_PROPERTIES})
endfunction()
