// Sending a large copy on to the device step by step as it is written, by the
// walk's copy and by the filler ahead of it alike.
#pragma once

#include <fcntl.h>

#include <cstdint>

// Starts writing the step just written, [offset, offset + bytes) of `target`,
// to the device, and waits for the step before it, [previousOffset, offset),
// which then leaves the page cache: at most two steps are held in memory,
// what a progress bar is told has mostly reached the device, and the next
// step takes the pages given back instead of pushing out what the user had
// cached (or, in a virtual machine, touching memory the host has not yet
// backed).
inline void SendStepOn(int target, std::int64_t offset, std::int64_t bytes,
                       std::int64_t previousOffset) {
  sync_file_range(target, offset, bytes, SYNC_FILE_RANGE_WRITE);
  if (previousOffset >= offset) return;
  const std::int64_t previousBytes = offset - previousOffset;
  sync_file_range(target, previousOffset, previousBytes,
                  SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
  posix_fadvise(target, previousOffset, previousBytes, POSIX_FADV_DONTNEED);
}
