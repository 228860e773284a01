// The freshness test: does a destination file with `destinationStamp` and
// `destinationSize` need to be replaced by a source file with `stamp` and `size`?
#pragma once

#include <cstdint>

#include "job/filesystem_port.h"

// A copy is needed when the destination is older, or when the sizes differ and
// the destination's stamp divided by ten is not above the source's, so a
// destination clearly newer than its source keeps its own size.
// Stamps are compared and divided as the unsigned 32-bit words the packed form
// holds, so the years 2044 to 2107 (top bit set) order after 2043 instead of
// below "no stamp", and "no stamp" (-1) stays below every real stamp. For the
// years before 2044 this is exactly the signed comparison.
inline bool CopyNeeded(PackedStamp destinationStamp, std::int64_t destinationSize, PackedStamp stamp,
                       std::int64_t size) {
  // Shift by one so that -1 becomes 0, below every real stamp, and real stamps keep
  // their unsigned order.
  const auto order = [](PackedStamp s) -> std::uint64_t {
    return s == kNoStamp ? 0 : static_cast<std::uint64_t>(static_cast<std::uint32_t>(s)) + 1;
  };
  const auto tenth = [](PackedStamp s) -> std::int64_t {
    return s == kNoStamp ? -1 : static_cast<std::int64_t>(static_cast<std::uint32_t>(s) / 10);
  };
  return order(destinationStamp) < order(stamp) ||
         (destinationSize != size && tenth(destinationStamp) <= tenth(stamp));
}
