# Cross build for 64-bit Windows with Debian's mingw-w64 (POSIX threads, so std::thread works).
# TAMVIK_WIN_PREFIX names the folder of the cross-built libraries (scripts/windows/deps).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
if(NOT TAMVIK_WIN_PREFIX)
  set(TAMVIK_WIN_PREFIX "$ENV{TAMVIK_WIN_PREFIX}")
endif()
# Only the mingw sysroot and the cross-built prefix are searched, never the build host's /usr.
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${TAMVIK_WIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TAMVIK_WIN_PREFIX)
# ctest runs the cross-built tests through Wine, in the WINEPREFIX of the caller.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/windows/wine-run)
