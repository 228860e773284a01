#include "platform/posix/copy_steps.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

bool ChangedSince(int source, const struct stat& opened, bool statusToo) {
  struct stat now {};
  if (fstat(source, &now) != 0) return true;
  const auto moved = [](const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec || a.tv_nsec != b.tv_nsec;
  };
  return now.st_size != opened.st_size || moved(now.st_mtim, opened.st_mtim) ||
         (statusToo && moved(now.st_ctim, opened.st_ctim));
}

bool BlocksCoverSize(const struct stat& status) {
  return status.st_blocks > 0 && status.st_blocks * 512 >= status.st_size;
}

ContentLayout LayoutOf(int fd, const struct stat& status) {
  if (BlocksCoverSize(status)) return ContentLayout::kDense;
  if (status.st_blocks > 0) return ContentLayout::kSparse;
  if (status.st_size == 0) return ContentLayout::kReadToEnd;
  // A file of a real file system that takes no space is all hole: it has no
  // data to seek to. /proc refuses the question and /sys finds data at once.
  const off_t position = lseek(fd, 0, SEEK_CUR);
  const off_t data = lseek(fd, 0, SEEK_DATA);
  if (data < 0 && errno == ENXIO) return ContentLayout::kSparse;
  if (data >= 0 && data != position && position >= 0) lseek(fd, position, SEEK_SET);
  return ContentLayout::kReadToEnd;
}

bool OwnerRefused(int error) {
  return error == EPERM || error == EINVAL || error == EOPNOTSUPP || error == ENOSYS ||
         error == EACCES;
}

namespace {

bool CopyRangeUnsupported(int error) {
  return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP ||
         error == EBADF;
}

// Copies up to `limit` bytes through `buffer` of `bufferBytes`; the count, 0
// at the end, or -1 with errno set.
ssize_t ReadWriteChunk(int from, int to, char* buffer, std::size_t bufferBytes, std::size_t limit) {
  std::size_t copied = 0;
  while (copied < limit) {
    const ssize_t got = read(from, buffer, std::min(bufferBytes, limit - copied));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    for (ssize_t written = 0; written < got;) {
      const ssize_t put = write(to, buffer + written, static_cast<std::size_t>(got - written));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return -1;
      written += put;
    }
    copied += static_cast<std::size_t>(got);
  }
  return static_cast<ssize_t>(copied);
}

}  // namespace

ssize_t CopyStep(int from, int to, std::size_t limit, bool& inKernel,
                 std::unique_ptr<char[]>& buffer, std::size_t bufferBytes) {
  if (inKernel) {
    const ssize_t copied = copy_file_range(from, nullptr, to, nullptr, limit, 0);
    if (copied >= 0 || !CopyRangeUnsupported(errno)) return copied;
    inKernel = false;
  }
  if (!buffer) buffer.reset(new char[bufferBytes]);
  return ReadWriteChunk(from, to, buffer.get(), bufferBytes, limit);
}

bool CloseMayReportWritesOn(int fd) {
  struct statfs status {};
  if (fstatfs(fd, &status) != 0) return true;
  switch (static_cast<unsigned long>(status.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
      return false;
    default:
      return true;
  }
}

int WritesDelivered(int fd) {
  const int duplicate = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  // Without a descriptor to spare, a flush to the disk tells the same, slower.
  if (duplicate < 0) return (errno == EMFILE || errno == ENFILE) && fdatasync(fd) == 0 ? 0 : errno;
  // The descriptor is gone whatever close answers; an interrupted flush is not
  // known to have delivered anything.
  return close(duplicate) == 0 ? 0 : errno;
}
