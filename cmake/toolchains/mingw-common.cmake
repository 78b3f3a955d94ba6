# Shared by mingw-x86_64.cmake and mingw-i686.cmake (VYO_MINGW_TRIPLE set).
set(CMAKE_C_COMPILER ${VYO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VYO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VYO_MINGW_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${VYO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# zlib from the mingw package, linked statically.
set(ZLIB_USE_STATIC_LIBS ON)
set(ZLIB_LIBRARY /usr/${VYO_MINGW_TRIPLE}/lib/libz.a CACHE FILEPATH "")
# The C and C++ runtimes and winpthread linked in, so the DLLs and programs
# need nothing beside them but Windows itself.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
# Windows 7 and later (SetThreadDescription is looked up at run time).
add_compile_definitions(_WIN32_WINNT=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX)
# Programs that a test starts and stops itself (simulators, the tool) run
# under plain wine, so that stopping the process stops the program.
set(VYO_WINE_COMMAND env WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix WINEDEBUG=-all
    WINEDLLOVERRIDES=mscoree,mshtml= wine)
# Test programs, test discovery and build steps: wine-run.sh starts a program
# once more when wine failed to start it.
get_filename_component(VYO_WINE_RUN ${CMAKE_CURRENT_LIST_DIR}/../wine-run.sh ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR env WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix WINEDEBUG=-all
    WINEDLLOVERRIDES=mscoree,mshtml= bash ${VYO_WINE_RUN})
