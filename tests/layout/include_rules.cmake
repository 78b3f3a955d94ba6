# cmake -DVYO_SOURCE_DIR=<tree> -P include_rules.cmake
# Fails, naming each offending line, where a quoted include breaks the layout:
#  - a bare name must be a header in the includer's own folder;
#  - any other name is a path from the tree's top (or the public vyo/vyo.h);
#  - an area includes only the areas below it.
cmake_minimum_required(VERSION 3.25)

set(areas common net usb usbframes libusb0 support sim tools dds tests bench fuzz testkit examples)
# Headers the build writes.
set(generated ros2_messages.h)
set(library_private common/ net/ usb/ usbframes/)
set(programs_and_tests sim/ tests/ testkit/ tools/ dds/ bench/ fuzz/ examples/)

# Prefixes an area may not include, by the includer's path.
set(forbid_common ${programs_and_tests} net/ usb/ usbframes/ support/os_process.h support/exported_name.h)
set(forbid_net ${programs_and_tests} usb/ usbframes/ support/os_process.h support/exported_name.h)
set(forbid_usbframes ${programs_and_tests} net/ usb/ support/os_process.h support/exported_name.h)
set(forbid_usb ${programs_and_tests} net/ support/os_process.h support/exported_name.h)
set(forbid_libusb0 ${library_private} ${programs_and_tests} support/)
set(forbid_support ${library_private} ${programs_and_tests} libusb0/)
set(forbid_testkit ${library_private} ${programs_and_tests} libusb0/ support/)
# The simulators are the camera's side: nothing of the libraries.
set(forbid_sim ${library_private} tests/ testkit/ tools/ dds/ bench/ fuzz/)
# The tool uses the public interface; it hosts the simulators.
set(forbid_tools ${library_private} tests/ testkit/ bench/ fuzz/)
set(forbid_dds ${library_private} sim/ tests/ testkit/ tools/ bench/ fuzz/)
set(forbid_bench tests/)
set(forbid_fuzz tests/ tools/)
set(forbid_examples ${library_private} ${programs_and_tests} support/ libusb0/)
set(forbid_tests)

set(faults "")
foreach(area ${areas})
  file(GLOB_RECURSE files RELATIVE ${VYO_SOURCE_DIR}
    ${VYO_SOURCE_DIR}/${area}/*.h ${VYO_SOURCE_DIR}/${area}/*.hpp
    ${VYO_SOURCE_DIR}/${area}/*.c ${VYO_SOURCE_DIR}/${area}/*.cpp)
  foreach(file ${files})
    get_filename_component(folder ${file} DIRECTORY)
    file(STRINGS ${VYO_SOURCE_DIR}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]+\"")
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([^\"]+)\".*" "\\1" name "${line}")
      if(name IN_LIST generated OR name STREQUAL "vyo/vyo.h")
        continue()
      endif()
      if(NOT name MATCHES "/")
        if(NOT EXISTS ${VYO_SOURCE_DIR}/${folder}/${name})
          string(APPEND faults "${file}: \"${name}\" is not in ${folder}/: name its folder\n")
        endif()
        continue()
      endif()
      if(name MATCHES "(^|/)\\.\\.?/" OR NOT EXISTS ${VYO_SOURCE_DIR}/${name})
        string(APPEND faults "${file}: \"${name}\" is not a path from the tree's top\n")
        continue()
      endif()
      foreach(prefix ${forbid_${area}})
        string(FIND "${name}" "${prefix}" at)
        if(at EQUAL 0)
          string(APPEND faults "${file}: ${area}/ may not include \"${name}\"\n")
        endif()
      endforeach()
    endforeach()
  endforeach()
endforeach()

if(faults)
  message(FATAL_ERROR "Includes that break the layout:\n${faults}")
endif()
