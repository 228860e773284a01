// Packed stamps: the local times the form can hold, and the stamp of a file
// time against the zone rules, also across changes of offset.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "tests/posix/fixture.h"

namespace posix_test {
namespace {

TEST(PackStampTest, PacksLocalTimesThatTheFormCanHold) {
  struct Row {
    int year, month, day, hour, minute, second;
    PackedStamp expected;
  };
  const auto packed = [](std::uint32_t date, std::uint32_t time) {
    return static_cast<PackedStamp>(date << 16 | time);
  };
  const Row rows[] = {
      {1980, 1, 1, 0, 0, 0, packed(0 * 512 + 1 * 32 + 1, 0)},
      {1980, 1, 1, 0, 0, 1, packed(33, 0)},  // odd seconds round down
      {2020, 5, 17, 10, 30, 5, packed(40 * 512 + 5 * 32 + 17, 10 * 2048 + 30 * 32 + 2)},
      {2043, 12, 31, 23, 59, 59, packed(63 * 512 + 12 * 32 + 31, 23 * 2048 + 59 * 32 + 29)},
      {2044, 1, 1, 0, 0, 0, packed(64 * 512 + 32 + 1, 0)},  // top bit set: below zero
      {2107, 12, 31, 23, 59, 58, packed(127 * 512 + 12 * 32 + 31, 23 * 2048 + 59 * 32 + 29)},
      {1979, 12, 31, 23, 59, 59, kNoStamp},
      {2108, 1, 1, 0, 0, 0, kNoStamp},
      {1970, 1, 1, 0, 0, 0, kNoStamp},
  };
  for (const Row& row : rows) {
    std::tm local{};
    local.tm_year = row.year - 1900, local.tm_mon = row.month - 1, local.tm_mday = row.day;
    local.tm_hour = row.hour, local.tm_min = row.minute, local.tm_sec = row.second;
    EXPECT_EQ(PackStampOf(local), row.expected)
        << row.year << "-" << row.month << "-" << row.day << " " << row.hour << ":" << row.minute
        << ":" << row.second;
  }
}

// The stamp of a file time agrees with the zone rules second by second, also in
// the days on which the offset changes, in zones whose offsets and
// changes are not whole hours. Each zone is checked on a new thread, since the
// offset a thread has seen is kept by it.
TEST(PackStampTest, StampOfFollowsTheZoneRulesAcrossOffsetChanges) {
  const char* const zones[] = {"Europe/Berlin", "Australia/Lord_Howe", "Asia/Kathmandu",
                               "America/St_Johns", "UTC"};
  // Around the change to summer time in 2021 (Europe) and a stretch of 2014,
  // 2040 and 2100, then a spread over the whole packable range.
  const std::int64_t starts[] = {1616893200 - 7200, 1617465600 - 86400, 1396000000, 2216000000,
                                 4102444800};
  const char* const saved = getenv("TZ");
  const std::string savedZone = saved ? saved : "";
  for (const char* zone : zones) {
    if (access((std::string("/usr/share/zoneinfo/") + zone).c_str(), R_OK) != 0) {
      GTEST_SKIP() << "zone rules for " << zone << " are not installed";
    }
    setenv("TZ", zone, 1);
    tzset();
    std::thread([&] {
      const auto expected = [](std::int64_t seconds) {
        const auto time = static_cast<std::time_t>(seconds);
        std::tm local{};
        localtime_r(&time, &local);
        return PackStampOf(local);
      };
      for (const std::int64_t start : starts) {
        for (std::int64_t t = start; t < start + 2 * 86400; t += 61) {
          ASSERT_EQ(StampOf(t), expected(t)) << zone << " at " << t;
        }
      }
      for (std::int64_t t = 315532800 - 86400; t < 4354819200; t += 86400 * 7 + 3599) {
        ASSERT_EQ(StampOf(t), expected(t)) << zone << " at " << t;
      }
    }).join();
  }
  if (saved) {
    setenv("TZ", savedZone.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace posix_test
