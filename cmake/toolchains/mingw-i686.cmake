# Cross-building for Windows (i686) with Debian's mingw-w64 (the -posix
# compilers: std::thread and std::mutex need their threading model).
# Programs built here run under wine, with a wine prefix inside the build tree.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(VYO_MINGW_TRIPLE i686-w64-mingw32)
# SSE2 arithmetic, not the x87 unit's extended precision: the conversions
# and the filter must give the same bits as on every other build.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
