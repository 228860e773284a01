# The POSIX platform layer, added to tervik_platform.
target_sources(tervik_platform PRIVATE
  platform/posix/file_system.cpp
  platform/posix/listing.cpp
  platform/posix/entry_status.cpp
  platform/posix/file_copy.cpp
  platform/posix/copy_steps.cpp
  platform/posix/durable_writes.cpp
  platform/posix/temporary_file.cpp
  platform/posix/confined_root.cpp
  platform/posix/settled_names.cpp
  platform/posix/closed_directories.cpp
  platform/posix/held_modes.cpp
  platform/posix/support.cpp
  platform/posix/beep.cpp
  # Work done ahead of the walk on other threads (see ahead/work_ahead.h).
  platform/posix/ahead/work_ahead.cpp
  platform/posix/ahead/directory_stream.cpp
  platform/posix/ahead/stat_helper.cpp
  platform/posix/ahead/probes_ahead.cpp
  platform/posix/ahead/packed_listing.cpp
  platform/posix/ahead/worker_pool.cpp
  platform/posix/ahead/tree_reader.cpp
  platform/posix/ahead/ahead_filler.cpp
  platform/posix/ahead/copies_ahead.cpp
  platform/posix/ahead/staging_directories.cpp
  platform/posix/ahead/old_versions.cpp
)
find_package(Threads REQUIRED)
target_link_libraries(tervik_platform PUBLIC ${CMAKE_DL_LIBS} Threads::Threads)
