#include "platform/posix/ahead/copies_ahead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>

#include "platform/posix/copy_steps.h"
#include "platform/posix/durable_writes.h"
#include "platform/posix/support.h"
#include "platform/posix/temporary_file.h"
#include "platform/posix/tuning.h"

namespace {

// Copies all `size` bytes of `source` into `target`, or, `toTheEnd`, all it
// yields, which must be `size` bytes at most. The count copied, or -1 on a
// failure, when the source ended early or yielded more.
std::int64_t CopyAllContent(int source, int target, std::int64_t size, bool toTheEnd) {
  std::int64_t total = 0;
  // A file of /proc or /sys goes through the buffer, as in the walk's copy.
  bool inKernel = !toTheEnd;
  thread_local std::unique_ptr<char[]> buffer;
  // Read to its end, a file that yields a byte more than `size` is too large.
  const std::int64_t limit = toTheEnd ? size + 1 : size;
  while (total < limit) {
    const ssize_t copied = CopyStep(source, target, static_cast<std::size_t>(limit - total),
                                    inKernel, buffer, tuning::kCopyAheadBufferBytes);
    if (copied < 0 && errno == EINTR) continue;
    if (copied < 0) return -1;
    if (copied == 0) return toTheEnd ? total : -1;
    total += copied;
  }
  return toTheEnd ? -1 : total;
}

}  // namespace

bool CopyWholeAhead(int listed, const char* name, const AheadTemporary& made,
                    const CopyAheadRules& rules, PreparedCopy& prepared, bool& unnamedRefused) {
  // As the copy opens a source: links followed, a FIFO never waited for.
  UniqueFd source(openat(listed, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat& status = prepared.status;
  if (!source.Valid() || fstat(source.Get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      status.st_size > rules.largestFile) {
    return false;
  }
  // A sparse file is left to the walk's copy, which keeps its holes. One of
  // /proc or /sys is read to its end, which must come within the largest size.
  const ContentLayout layout = LayoutOf(source.Get(), status);
  if (layout == ContentLayout::kSparse) return false;
  // Made with the source's permission bits; set again only where the umask
  // took some or special bits are set, as the walk's copy does.
  const mode_t mode = status.st_mode & 07777;
  TemporaryFile temporary(made.into, made.destination);
  if (made.unnamed) {
    const int error = temporary.CreateUnnamed(mode & 0777);
    unnamedRefused = TemporaryFile::UnnamedRefused(error);
    if (error != 0) return false;
  } else if (temporary.Create(false, mode & 0777) != 0) {
    return false;
  }
  const int target = temporary.Fd();
  const bool toTheEnd = layout == ContentLayout::kReadToEnd;
  const std::int64_t copied =
      CopyAllContent(source.Get(), target, toTheEnd ? rules.largestFile : status.st_size, toTheEnd);
  if (copied < 0 || ChangedSince(source.Get(), status, true)) return false;
  // The owner first: a change of owner may clear the set-user and set-group
  // bits. A file the run made belongs to the run's own user and group, unless
  // the directory hands down its group: the walk, which knows the directory,
  // sees to that case.
  bool ownerHandled = false;
  if (rules.mayChangeOwners && (status.st_uid != rules.user || status.st_gid != rules.group)) {
    // A destination that holds no owners keeps the run's, as in the walk's copy.
    if (fchown(target, status.st_uid, status.st_gid) != 0 && !OwnerRefused(errno)) return false;
    ownerHandled = true;
  }
  if (mode != (mode & 0777 & ~rules.umask) && fchmod(target, mode) != 0) return false;
  // The walk's rule for the stamp a copy shows until its batch is flushed.
  const StampOrder stamps = StampOrder::For(status, made.stampWaitsForFlush, false);
  prepared.stampStandsIn = stamps.standsIn;
  if (futimens(target, stamps.Before()) != 0) return false;
  // A write reported failed only now leaves the file to the walk's own copy,
  // which reports it.
  if (made.closeMayReportWrites && WritesDelivered(target) != 0) return false;

  prepared.TakeTemporaryFrom(temporary, made.into);
  prepared.source = std::move(source);
  prepared.filled = copied;
  prepared.finished = true;
  prepared.ownerHandled = ownerHandled;
  return true;
}
