#include "platform/packed_stamp.h"

#include <cstdint>

PackedStamp PackStamp(int year, int month, int day, int hour, int minute, int second) {
  if (year < 1980 || year > 2107) return kNoStamp;
  const auto date = static_cast<std::uint32_t>((year - 1980) * 512 + month * 32 + day);
  const auto time = static_cast<std::uint32_t>(hour * 2048 + minute * 32 + second / 2);
  // Years from 2044 on set the top bit: the word is kept as the same 32 bits.
  return static_cast<PackedStamp>(date << 16 | time);
}
