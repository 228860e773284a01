# Cross-building the Windows program with Debian's mingw-w64 (posix thread model).
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.toolchain.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TERVIK_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TERVIK_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TERVIK_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TERVIK_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TERVIK_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs built here run under Wine (tests, test discovery).
find_program(TERVIK_WINE wine)
if(TERVIK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TERVIK_WINE})
endif()
