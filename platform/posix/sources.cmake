# The POSIX platform layer, added to tervik_platform.
target_sources(tervik_platform PRIVATE
  platform/posix_filesystem.cpp
  platform/posix_listing.cpp
  platform/posix_stat_helper.cpp
  platform/posix_old_versions.cpp
  platform/posix_ahead_filler.cpp
  platform/posix_listings_ahead.cpp
  platform/posix_file_copy.cpp
  platform/posix_confined_root.cpp
  platform/posix_support.cpp
  platform/posix_beep.cpp
)
find_package(Threads REQUIRED)
target_link_libraries(tervik_platform PUBLIC ${CMAKE_DL_LIBS} Threads::Threads)
