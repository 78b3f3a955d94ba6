# Shared build rules of the project.

# The platform half of each paired source file: foo_posix.cpp or foo_windows.cpp.
if(WIN32)
  set(VYO_OS windows)
else()
  set(VYO_OS posix)
endif()
# 32-bit Windows: stdcall exports under decorated names, from a .def file.
if(WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(VYO_WIN32_X86 TRUE)
else()
  set(VYO_WIN32_X86 FALSE)
endif()

# Windows finds a program's DLLs beside it, so every program and DLL of the
# build goes into one folder.
if(WIN32)
  set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endif()

# The compiler hands its assembly to the assembler through a pipe, not a
# file in /tmp, which may be small (a large test with debug information
# writes tens of megabytes there, once per parallel job).
add_compile_options(-pipe)

# Warnings are errors in our own code (not in third-party headers).
add_library(vyo_warnings INTERFACE)
target_compile_options(vyo_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers>
  $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra -Werror>)

# vyo_add_library(NAME OUTPUT VERSION OBJECTS obj...)
# Builds the shared library NAME from the object libraries given and a static
# twin NAME_static from the same objects, which the tests link to reach the
# internals. The shared library exports only the VYO names and binds its own
# references (functions and data) to its own definitions, so a process can
# load both libraries at once.
# On Windows the library is NAME.dll with the import library NAME.lib
# (NAME.dll.a for MinGW); a DLL binds its own references anyway, and exports
# only what the header marks, under the names cmake/NAME-x86.def lists on
# 32-bit x86.
function(vyo_add_library name)
  cmake_parse_arguments(ARG "" "VERSION" "OBJECTS;LIBS" ${ARGN})
  # Linking an object library directly adds its objects to the target.
  string(REPLACE "." ";" parts ${ARG_VERSION})
  list(GET parts 0 major)
  add_library(${name} SHARED)
  foreach(o ${ARG_OBJECTS})
    target_compile_definitions(${o} PRIVATE VYO_BUILDING_LIBRARY)
  endforeach()
  if(WIN32)
    set_target_properties(${name} PROPERTIES PREFIX "" IMPORT_PREFIX "" LINKER_LANGUAGE CXX)
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
    if(VYO_WIN32_X86)
      set(def ${CMAKE_SOURCE_DIR}/cmake/${name}-x86.def)
      target_sources(${name} PRIVATE ${def})
      set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${def})
      # The linker's import library would name the decorated exports with
      # one underscore too many; dlltool's "symbol == export" form maps
      # each function's own symbol (VYOopen@8) to its export (_VYOopen@8).
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${def})
      file(READ ${def} exports)
      string(REGEX REPLACE "_([A-Za-z0-9_]+@[0-9]+) = [A-Za-z0-9_]+@[0-9]+" "\\1 == _\\1" imports "${exports}")
      set(import_def ${CMAKE_CURRENT_BINARY_DIR}/${name}-import.def)
      file(WRITE ${import_def} "${imports}")
      find_program(VYO_DLLTOOL NAMES ${CMAKE_C_COMPILER_TARGET}-dlltool i686-w64-mingw32-dlltool dlltool REQUIRED)
      add_custom_command(TARGET ${name} POST_BUILD
        COMMAND ${VYO_DLLTOOL} -d ${import_def} -l $<TARGET_LINKER_FILE:${name}>
        COMMENT "Import library of ${name}.dll")
    endif()
  else()
    set_target_properties(${name} PROPERTIES VERSION ${ARG_VERSION} SOVERSION ${major} LINKER_LANGUAGE CXX)
    target_link_options(${name} PRIVATE
      -Wl,-Bsymbolic
      -Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/exports.map
      -Wl,--no-undefined)
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/exports.map)
  endif()
  target_link_libraries(${name} PUBLIC vyo_headers PRIVATE ${ARG_LIBS} Threads::Threads)
  foreach(o ${ARG_OBJECTS})
    target_link_libraries(${name} PRIVATE ${o})
  endforeach()

  add_library(${name}_static STATIC)
  set_target_properties(${name}_static PROPERTIES LINKER_LANGUAGE CXX)
  # Its users call the functions directly, not through a DLL's import table.
  target_compile_definitions(${name}_static INTERFACE VYO_STATIC)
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
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE vyo_warnings vyo_os_process ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  gtest_discover_tests(${name} TEST_PREFIX "${name}." NO_PRETTY_VALUES DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300 ${ARG_PROPERTIES})
endfunction()

# A library's settings sources built once more with values other than the
# defaults, and never linked: an override of the settings header that
# stopped building fails every build.
# vyo_settings_check(name OF library_obj SOURCES ... DEFINITIONS ...)
function(vyo_settings_check name)
  cmake_parse_arguments(arg "" "OF" "SOURCES;DEFINITIONS" ${ARGN})
  add_library(${name} OBJECT ${arg_SOURCES})
  target_compile_definitions(${name} PRIVATE ${arg_DEFINITIONS} VYO_BUILDING_LIBRARY)
  target_link_libraries(${name} PRIVATE ${arg_OF} vyo_warnings)
endfunction()
