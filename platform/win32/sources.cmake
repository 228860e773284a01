# The Windows platform layer, added to tervik_platform.
target_sources(tervik_platform PRIVATE
  platform/win32/file_system.cpp
  platform/win32/file_copy.cpp
  platform/win32/temporary_file.cpp
  platform/win32/file_time.cpp
  platform/win32/long_path.cpp
  platform/win32/confined_root.cpp
  platform/win32/settled_names.cpp
)
