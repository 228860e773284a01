# The Windows program, cross-built with mingw-w64 (cmake/mingw-w64.toolchain.cmake):
# the Win32 platform layer in tervik_platform, the Win32 job window in a library
# of its own, the app and the resources in tervik.exe, and GoogleTest built from
# source for the tests, which run under Wine.
enable_language(RC)

# One .exe that needs no DLL beside it; without -static the posix thread model
# pulls in libwinpthread-1.dll. Applies to every program made from here on.
add_link_options(-static)

# Every part of the program sees the Windows headers the same way.
foreach(library tervik_job tervik_platform_shared tervik_platform tervik_display tervik_app)
  target_compile_definitions(${library} PUBLIC
    UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
endforeach()

include(platform/win32/sources.cmake)

# The Win32 job window, shared by the program and its tests.
add_library(tervik_win32_window STATIC
  window/win32/application_window.cpp
  window/win32/controls.cpp
  window/win32/display_slots.cpp
  window/win32/dpi.cpp
  window/win32/failure_list.cpp
  window/win32/image.cpp
  window/win32/job_window.cpp
)
target_link_libraries(tervik_win32_window PUBLIC
  tervik_display tervik_platform_shared comctl32 windowscodecs ole32 shlwapi uuid gdi32)

add_executable(tervik WIN32 app/main_win32.cpp window/tervik.rc)
# wWinMain as the entry.
target_compile_options(tervik PRIVATE -municode)
target_link_options(tervik PRIVATE -municode)
target_link_libraries(tervik PRIVATE tervik_app tervik_win32_window tervik_platform)
# The resource compiler does not track the files the script names.
set_source_files_properties(window/tervik.rc PROPERTIES OBJECT_DEPENDS
  "${CMAKE_SOURCE_DIR}/window/win32/resources.h;${CMAKE_SOURCE_DIR}/window/tervik.manifest;${CMAKE_SOURCE_DIR}/window/art/win32/tervik.ico;${CMAKE_SOURCE_DIR}/window/art/background.jpg;${CMAKE_SOURCE_DIR}/window/art/abort-18.png;${CMAKE_SOURCE_DIR}/window/art/abort-18-disabled.png;${CMAKE_SOURCE_DIR}/window/art/ok-18.png;${CMAKE_SOURCE_DIR}/window/art/ok-18-disabled.png;${CMAKE_SOURCE_DIR}/window/art/abort-27.png;${CMAKE_SOURCE_DIR}/window/art/abort-36.png")

if(TERVIK_TESTS)
  # GoogleTest from Debian's sources, built for Windows; find_package(GTest) in
  # tests/ is redirected to these targets instead of the host's library.
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(TERVIK_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
  add_subdirectory(${TERVIK_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  if(NOT TARGET GTest::gtest)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
  file(WRITE ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/gtest-config.cmake "")
  file(WRITE ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/gtest-config-version.cmake
       "set(PACKAGE_VERSION_COMPATIBLE TRUE)\nset(PACKAGE_VERSION_EXACT TRUE)\n")
  # Test programs are listed when CTest runs (under Wine), not while building.
  set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
endif()
