// Descriptors, long paths, packed stamps and attribute words for the POSIX layer.
#include "platform/posix/support.h"

#include <sys/sysmacros.h>

#include <cerrno>
#include <climits>
#include <string_view>

#include "platform/packed_stamp.h"
#include "platform/posix/tuning.h"

bool LocatePath(const std::string& path, PathAt& at) {
  at.directory.Reset();
  std::size_t start = 0;
  // Each leading piece ends at a separator and is shorter than PATH_MAX; the
  // separators after it are skipped, so the next piece never reads as absolute.
  while (path.size() - start >= PATH_MAX) {
    const std::size_t cut = path.rfind('/', start + PATH_MAX - 1);
    if (cut == std::string::npos || cut < start) {
      errno = ENAMETOOLONG;
      return false;
    }
    const std::string piece = cut == start ? "/" : path.substr(start, cut - start);
    const int fd = openat(at.Fd(), piece.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    at.directory.Reset(fd);
    start = path.find_first_not_of('/', cut);
    if (start == std::string::npos) start = path.size();
  }
  at.rest = path.substr(start);
  if (at.rest.empty() && start > 0) at.rest.assign(1, '.');
  return true;
}

int OpenDirectories::Holding(const std::string& path, const char*& name) const {
  if (entered_.empty()) return -1;
  const std::string& text = *entered_.back().text;
  if (!IsInside(path, text)) return -1;
  const std::size_t start = text.size() + 1;
  if (path.find('/', start) != std::string::npos) return -1;
  const std::string_view rest(path.data() + start, path.size() - start);
  if (rest == "." || rest == "..") return -1;
  name = path.c_str() + start;
  return entered_.back().fd;
}

namespace {

// The offset from UTC of the local time at `seconds`; false when unknown.
bool LocalOffsetAt(std::int64_t seconds, std::int64_t& offset) {
  const auto time = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (localtime_r(&time, &local) == nullptr) return false;
  offset = local.tm_gmtoff;
  return true;
}

// The calendar fields of `seconds` counted from 1970 in a zone without offset
// (the days-to-civil-date algorithm of the proleptic Gregorian calendar).
std::tm CalendarOf(std::int64_t seconds) {
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t dayOfEra = days - era * 146097;
  const std::int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
  const std::int64_t month = monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;
  std::tm calendar{};
  calendar.tm_year = static_cast<int>(yearOfEra + era * 400 + (month <= 2 ? 1 : 0) - 1900);
  calendar.tm_mon = static_cast<int>(month - 1);
  calendar.tm_mday = static_cast<int>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
  calendar.tm_hour = static_cast<int>(rest / 3600);
  calendar.tm_min = static_cast<int>(rest / 60 % 60);
  calendar.tm_sec = static_cast<int>(rest % 60);
  return calendar;
}

// The zone's offset from UTC, day by day (days counted in UTC), for the days
// the stamps of a tree fall on. A day whose offset is the same at its first and
// last second is taken to keep it throughout: zones change their offset at
// most a couple of times a year, never twice within a day. The zone rules are
// then asked twice per day seen instead of once per entry, and they take a
// process-wide lock that both listing threads would queue on.
class DailyOffsets {
 public:
  // The local date-time of `seconds`; false when the zone rules do not know it.
  bool LocalTime(std::int64_t seconds, std::tm& local) {
    std::int64_t day = seconds / kDay;
    if (seconds % kDay < 0) --day;
    Slot& slot = slots_[static_cast<std::uint64_t>(day) % tuning::kStampOffsetDays];
    if (!slot.known || slot.day != day) {
      std::int64_t endOffset = 0;
      slot.known = true;
      slot.day = day;
      slot.uniform = LocalOffsetAt(day * kDay, slot.offset) &&
                     LocalOffsetAt(day * kDay + kDay - 1, endOffset) && endOffset == slot.offset;
    }
    if (slot.uniform) {
      local = CalendarOf(seconds + slot.offset);
      return true;
    }
    // The day the offset changes on is converted second by second.
    const auto time = static_cast<std::time_t>(seconds);
    return localtime_r(&time, &local) != nullptr;
  }

 private:
  static constexpr std::int64_t kDay = 86400;
  struct Slot {
    bool known = false;
    bool uniform = false;
    std::int64_t day = 0;
    std::int64_t offset = 0;
  };
  Slot slots_[tuning::kStampOffsetDays];
};

}  // namespace

PackedStamp StampOf(std::int64_t seconds) {
  // Each listing thread has its own.
  thread_local DailyOffsets offsets;
  std::tm local{};
  if (!offsets.LocalTime(seconds, local)) return kNoStamp;
  return PackStamp(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                   local.tm_min, local.tm_sec);
}

std::uint32_t AttributeWord(const std::string& name, std::uint32_t mode, bool isLink) {
  std::uint32_t word = (mode & 07777) << kPermissionShift;
  if ((mode & S_IWUSR) == 0) word |= kAttributeReadOnly;
  // "." and ".." stand for the directories themselves and are not hidden.
  if (name.size() > 1 && name[0] == '.' && name != "..") word |= kAttributeHidden;
  if (S_ISDIR(mode)) word |= kAttributeDirectory;
  if (isLink) word |= kAttributeLink;
  return word;
}

FileStatus ProbeAnswerOf(const struct statx& status) {
  if (!S_ISREG(status.stx_mode)) return {};
  return {StampOf(status.stx_mtime.tv_sec), static_cast<std::int64_t>(status.stx_size)};
}

FileIdentity IdentityOfStatus(const struct statx& status) {
  return {static_cast<std::uint64_t>(makedev(status.stx_dev_major, status.stx_dev_minor)),
          status.stx_ino};
}
