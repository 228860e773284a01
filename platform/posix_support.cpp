// Descriptors, long paths, packed stamps and attribute words for the POSIX layer.
#include "platform/posix_support.h"

#include <sys/sysmacros.h>

#include <cerrno>
#include <climits>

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

PackedStamp PackStamp(const std::tm& local) {
  const int year = local.tm_year + 1900;
  if (year < 1980 || year > 2107) return kNoStamp;
  const auto date =
      static_cast<std::uint32_t>((year - 1980) * 512 + (local.tm_mon + 1) * 32 + local.tm_mday);
  const auto time =
      static_cast<std::uint32_t>(local.tm_hour * 2048 + local.tm_min * 32 + local.tm_sec / 2);
  // Years from 2044 on set the top bit: the word is kept as the same 32 bits.
  return static_cast<PackedStamp>(date << 16 | time);
}

PackedStamp StampOf(std::int64_t seconds) {
  const auto time = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (localtime_r(&time, &local) == nullptr) return kNoStamp;
  return PackStamp(local);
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

std::string LastComponent(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

FileIdentity IdentityOfStatus(const struct statx& status) {
  return {static_cast<std::uint64_t>(makedev(status.stx_dev_major, status.stx_dev_minor)),
          status.stx_ino};
}
