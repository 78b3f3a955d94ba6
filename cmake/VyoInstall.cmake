# What `cmake --install` puts in place: the header, both libraries with their
# SONAMEs, a CMake package (find_package(Vyo): Vyo::VyoNet, Vyo::VyoUsb) and
# pkg-config files (vyonet, vyousb). The tool, the simulators and the Python
# binding install themselves from their own folders.
include(CMakePackageConfigHelpers)

install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/vyo DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS VyoNet VyoUsb vyo_headers EXPORT VyoExports
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
set(VYO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Vyo)
install(EXPORT VyoExports NAMESPACE Vyo:: DESTINATION ${VYO_CMAKE_DIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/VyoConfig.cmake.in
  ${CMAKE_BINARY_DIR}/VyoConfig.cmake
  INSTALL_DESTINATION ${VYO_CMAKE_DIR}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/VyoConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/VyoConfig.cmake ${CMAKE_BINARY_DIR}/VyoConfigVersion.cmake
  DESTINATION ${VYO_CMAKE_DIR})

# pkg-config files find their prefix from where they lie (<libdir>/pkgconfig),
# so an installed tree works wherever it is put.
file(RELATIVE_PATH VYO_PC_PREFIX_REL /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
foreach(pc "VyoNet;vyonet;${VYO_NET_VERSION};VYO library for Ethernet time-of-flight cameras"
           "VyoUsb;vyousb;${VYO_USB_VERSION};VYO library for the Q410 USB time-of-flight camera")
  list(GET pc 0 VYO_PC_NAME)
  list(GET pc 1 pcfile)
  list(GET pc 2 VYO_PC_VERSION)
  list(GET pc 3 VYO_PC_DESCRIPTION)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/vyo.pc.in ${CMAKE_BINARY_DIR}/${pcfile}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/${pcfile}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
