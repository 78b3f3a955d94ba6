# Cross-building for Windows (x86_64) with Debian's mingw-w64 (the -posix
# compilers: std::thread and std::mutex need their threading model).
# Programs built here run under wine, with a wine prefix inside the build tree.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VYO_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
