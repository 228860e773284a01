// The freshness test: does a destination file with stamp dAge and size dSize need
// to be replaced by a source file with `stamp` and `size`?
#pragma once

#include <cstdint>

#include "platform/filesystem_port.h"

// copy needed := (dAge < stamp) or (dSize != size and dAge div 10 <= stamp div 10).
// Stamps are compared and divided as the unsigned 32-bit words the packed form
// holds, so the years 2044 to 2107 (top bit set) order after 2043 instead of
// below "no stamp"; -1 (no stamp) stays below every real stamp. For stamps of
// 1980 to 2043 this is exactly the signed comparison.
inline bool CopyNeeded(PackedStamp dAge, std::int64_t dSize, PackedStamp stamp, std::int64_t size) {
  // Shift by one so that -1 becomes 0, below every real stamp, and real stamps keep
  // their unsigned order.
  const auto order = [](PackedStamp s) -> std::uint64_t {
    return s == kNoStamp ? 0 : static_cast<std::uint64_t>(static_cast<std::uint32_t>(s)) + 1;
  };
  const auto tenth = [](PackedStamp s) -> std::int64_t {
    return s == kNoStamp ? -1 : static_cast<std::int64_t>(static_cast<std::uint32_t>(s) / 10);
  };
  return order(dAge) < order(stamp) || (dSize != size && tenth(dAge) <= tenth(stamp));
}
