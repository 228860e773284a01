#include "platform/win32_packed_stamp.h"

#include <cstdint>

PackedStamp PackLocalTime(const SYSTEMTIME& local) {
  if (local.wYear < 1980 || local.wYear > 2107) return kNoStamp;
  const std::uint32_t date = (local.wYear - 1980u) * 512u + local.wMonth * 32u + local.wDay;
  const std::uint32_t time = local.wHour * 2048u + local.wMinute * 32u + local.wSecond / 2u;
  // Years from 2044 set the top bit; the word is kept as it is.
  return static_cast<PackedStamp>((date << 16) | time);
}

PackedStamp PackedStampOf(const FILETIME& fileTime) {
  FILETIME local;
  SYSTEMTIME broken;
  if (!FileTimeToLocalFileTime(&fileTime, &local) || !FileTimeToSystemTime(&local, &broken)) {
    return kNoStamp;
  }
  return PackLocalTime(broken);
}
