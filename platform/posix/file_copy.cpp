// Copying one file on Linux. The content goes into a temporary file in the
// destination directory that gets the source's permissions and times; only then is
// it put in place under the final name in one step. A failed or cancelled copy
// therefore never leaves a partial file, and the old destination stays as it was.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "platform/posix/copy_steps.h"
#include "platform/posix/file_system.h"
#include "platform/posix/path_text.h"
#include "platform/posix/support.h"
#include "platform/posix/temporary_file.h"
#include "platform/posix/tuning.h"
#include "platform/posix/write_out.h"

namespace {

// The steps of one dense copy, each sent on to the device as it is written
// (SendStepOn); nothing where not `wanted`.
class WriteOut {
 public:
  WriteOut(int target, bool wanted) : target_(target), wanted_(wanted) {}
  void Written(std::int64_t offset, std::int64_t bytes) {
    if (!wanted_) return;
    SendStepOn(target_, offset, bytes, stepped_ ? previousOffset_ : offset);
    stepped_ = true;
    previousOffset_ = offset;
  }

 private:
  int target_;
  bool wanted_;
  bool stepped_ = false;
  std::int64_t previousOffset_ = 0;
};

// The path of a copy whose name is not settled (one outside the confined root).
const std::string kNoPath;

// The permission bits a copy of `source` has until its stamp is settled: its
// own, writable for its owner where it waits for a stand-in's flush.
mode_t ModeUntilSettled(const struct stat& source, const StampOrder& stamps) {
  const mode_t mode = source.st_mode & 07777;
  return stamps.standsIn ? mode | S_IWUSR : mode;
}

}  // namespace

int PosixFileSystem::ParentForWriting(const std::string& path, std::string& name, UniqueFd& owned) {
  if (confined_.Contains(path)) {
    closedDirectories_.BeforeWriting(path);
    return confined_.ParentOf(path, name);
  }
  const PathParts parts = SplitAtLastSeparator(path);
  name = parts.name;
  const std::string parent(parts.DirectoryToOpen());
  PathAt at;
  if (!LocatePath(parent, at)) return -1;
  owned.Reset(openat(at.Fd(), at.Name(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  return owned.Valid() ? owned.Get() : -1;
}

OperationError PosixFileSystem::CopyWithProgress(const NativeString& source,
                                                 const NativeString& destination,
                                                 CopyProgressListener& listener,
                                                 const ListingPlace& place) {
  const WorkAhead::Writing writing{workAhead_, destination};
  // The source and the temporary, when both were opened ahead (or the whole
  // copy made ahead), with the source's status from then. The source stays
  // here for a copy made once more; the temporary goes to the copy.
  UniqueFd from;
  PreparedCopy ahead = workAhead_.TakePreparedCopy(place);
  struct stat sourceStatus {};
  if (ahead.Valid()) {
    from = std::move(ahead.source);
    sourceStatus = ahead.status;
  } else if (const OperationError error = OpenSource(source, from); error.Failed()) {
    return error;
  } else if (const OperationError error = StatusOfSource(from.Get(), sourceStatus);
             error.Failed()) {
    return error;
  }

  // Below the root the name is claimed for this run; one refused already (it
  // reached another name's entry) is refused before anything is written.
  const std::string& settling = confined_.Contains(destination) ? destination : kNoPath;
  bool foldsLikeAnother = true;
  if (!settling.empty() &&
      !Claim({.path = destination, .exists = false, .foldsLikeAnother = &foldsLikeAnother})) {
    return OperationError::NameTaken();
  }
  // The probe before this copy found no file there. Unless another name this
  // run claimed here may be the same name to the file system, no write of the
  // run since can have put one there, and the copy goes in place without
  // asking again: a rename would meet a directory or replace a link, as the
  // question would allow.
  const bool foundMissing =
      !settling.empty() && destination == probedWithoutFile_ && !foldsLikeAnother;
  probedWithoutFile_.clear();

  std::string name;
  UniqueFd ownedParent;
  const int parent = ParentForWriting(destination, name, ownedParent);
  if (parent < 0) return OperationError::System(errno);
  // The source of a copy put in place is closed by the releaser, as is the
  // copy (see CopyInto): the walk goes on to the next file.
  const auto closeLater = [&](const OperationError& copied) {
    if (!copied.Failed()) workAhead_.Release(std::move(from), 0);
    return copied;
  };
  const CopyRequest request{.source = from.Get(),
                            .sourceStatus = sourceStatus,
                            .parent = parent,
                            .name = name,
                            .destination = settling,
                            .foundMissing = foundMissing};
  if (!ahead.temporary.Valid()) return closeLater(CopyInto(request, listener));
  // A source opened ahead that was written to or changed its permission bits
  // since, before this copy or during it, is copied once more from the start
  // as it is then; only a change during that copy fails it. So is one copied
  // ahead into a staging directory that could not be put in place from there
  // (a directory below the root on another file system, a server that moves
  // no file across directories): what the copy beside it meets is reported.
  const bool staged = ahead.staged;
  const OperationError error = CopyInto(request, listener, std::move(ahead));
  const bool copyAgain = error.systemCode == EBUSY ||
                         (staged && error.systemCode != 0 && error.systemCode != ECANCELED);
  if (!copyAgain) return closeLater(error);
  if (lseek(from.Get(), 0, SEEK_SET) != 0) return OperationError::System(errno);
  // Read into the status the request refers to.
  if (const OperationError again = StatusOfSource(from.Get(), sourceStatus); again.Failed()) {
    return again;
  }
  return closeLater(CopyInto(request, listener));
}

OperationError PosixFileSystem::StatusOfSource(int from, struct stat& status) {
  if (fstat(from, &status) != 0) return OperationError::System(errno);
  return S_ISREG(status.st_mode) ? OperationError{} : OperationError::NotRegularFile();
}

OperationError PosixFileSystem::OpenSource(const std::string& source, UniqueFd& from) {
  // Links followed; O_NONBLOCK keeps a FIFO from blocking the open.
  std::string name;
  const int parent = SourceParent(source, name);
  if (parent == -1) return OperationError::System(errno);
  from.Reset(openat(parent, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (from.Valid()) return {};
  const int error = errno;
  // A socket cannot be opened at all; it is still a special file.
  struct stat status {};
  if (fstatat(parent, name.c_str(), &status, 0) == 0 && !S_ISREG(status.st_mode)) {
    return OperationError::NotRegularFile();
  }
  return OperationError::System(error);
}

int PosixFileSystem::SourceParent(const std::string& path, std::string& name) {
  const PathParts parts = SplitAtLastSeparator(path);
  if (!parts.hasSeparator || parts.name.empty()) {
    PathAt at;
    if (!LocatePath(path, at)) return -1;
    sourceParent_.Reset(at.directory.Release());
    sourceParentText_.clear();
    name = at.rest;
    return sourceParent_.Valid() ? sourceParent_.Get() : AT_FDCWD;
  }
  name = parts.name;
  const std::string parent(parts.DirectoryToOpen());
  if (sourceParent_.Valid() && parent == sourceParentText_) return sourceParent_.Get();
  PathAt at;
  sourceParentText_.clear();
  if (!LocatePath(parent, at)) return -1;
  sourceParent_.Reset(openat(at.Fd(), at.Name(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!sourceParent_.Valid()) return -1;
  sourceParentText_ = parent;
  return sourceParent_.Get();
}

bool PosixFileSystem::TryClone(int source, dev_t sourceDevice, int target) {
  if (cloneRefusedDevice_ && *cloneRefusedDevice_ == sourceDevice) return false;
  if (ioctl(target, FICLONE, source) == 0) return true;
  // A file system without shared extents (or a copy across file systems) refuses
  // every file alike: asking again for each file of the run only costs a call.
  if (errno == EOPNOTSUPP || errno == EXDEV || errno == EINVAL || errno == ENOTTY) {
    cloneRefusedDevice_ = sourceDevice;
  }
  return false;
}

int PosixFileSystem::CopyContent(int source, const struct stat& sourceStatus, ContentLayout layout,
                                 int target, std::int64_t& total, CopyProgressListener& listener) {
  // Shared extents in one step where the file system can (holes stay holes
  // there too), else chunks up to the size found at open; a source that grows
  // or shrinks meanwhile is caught afterwards by its size and last-write time.
  const std::int64_t size = sourceStatus.st_size;
  if (total == 0 && size > 0 && layout != ContentLayout::kReadToEnd &&
      TryClone(source, sourceStatus.st_dev, target)) {
    total = size;
  }
  // A file of /proc or /sys goes through a buffer: the kernel's copy of one
  // ends at its stated size, which is 0 for /proc, on some kernels.
  bool inKernel = layout != ContentLayout::kReadToEnd;
  // The listener heard of no bytes yet: it was asked before the first.
  std::int64_t told = 0;
  // A large file is sent on to the device step by step: its bar then follows
  // what reached the device rather than memory, and the flush at the end of
  // the run finds little left to write.
  WriteOut writeOut(target, layout == ContentLayout::kDense && size >= tuning::kWriteOutFrom);
  // Copies on from `total` up to `end` or the source's end, whichever comes
  // first, telling the listener after each step.
  const auto copyUpTo = [&](std::int64_t end) {
    while (total < end) {
      const std::int64_t step =
          std::min<std::int64_t>(static_cast<std::int64_t>(tuning::kCopyStepBytes), end - total);
      const ssize_t copied = CopyStep(source, target, static_cast<std::size_t>(step), inKernel,
                                      copyBuffer_, tuning::kCopyBufferBytes);
      if (copied < 0 && errno == EINTR) continue;
      // Space that files filled ahead hold is given back first: the files then
      // fare as if copied one after the other.
      if (copied < 0 && (errno == ENOSPC || errno == EDQUOT) && workAhead_.GiveBackFilledSpace()) continue;
      if (copied < 0) return errno;
      if (copied == 0) break;
      writeOut.Written(total, copied);
      total += copied;
      told = total;
      if (listener.CopyProgress(total) == CopyAnswer::kCancel) return ECANCELED;
    }
    return 0;
  };
  if (layout == ContentLayout::kReadToEnd) {
    if (const int error = copyUpTo(INT64_MAX); error != 0) return error;
  } else if (layout == ContentLayout::kDense) {
    if (const int error = copyUpTo(size); error != 0) return error;
  } else {
    // Data region by region; a hole is skipped at both ends and counts as
    // copied, and the size at the end makes the last one, where the
    // destination keeps holes. A region that ends early leaves the copy short.
    while (total < size) {
      const off_t data = lseek(source, total, SEEK_DATA);
      // A file system that keeps no map of its files has only data.
      if (data < 0 && (errno == EINVAL || errno == EOPNOTSUPP)) {
        if (const int error = copyUpTo(size); error != 0) return error;
        break;
      }
      if (data < 0 && errno != ENXIO) return errno;
      // Nothing but a hole up to the size.
      if (data < 0 || data >= size) {
        total = size;
        break;
      }
      // Finding the region's end moves the position there.
      const off_t hole = lseek(source, data, SEEK_HOLE);
      if (hole < 0 || lseek(source, data, SEEK_SET) != data ||
          lseek(target, data, SEEK_SET) != data) {
        return errno;
      }
      total = data;
      const std::int64_t regionEnd = std::min<std::int64_t>(hole, size);
      if (const int error = copyUpTo(regionEnd); error != 0) return error;
      if (total < regionEnd) break;
    }
    while (total == size && ftruncate(target, size) != 0) {
      if (errno == EINTR) continue;
      // A destination without holes writes the last one out.
      if ((errno == ENOSPC || errno == EDQUOT) && workAhead_.GiveBackFilledSpace()) continue;
      return errno;
    }
  }
  // The end is always told, also for a cloned or filled file; an empty one was
  // told its 0 before the first byte.
  if (told != total && listener.CopyProgress(total) == CopyAnswer::kCancel) return ECANCELED;
  return 0;
}

bool PosixFileSystem::OwnedLikeSource(int parent, const std::string& destination,
                                      const struct stat& sourceStatus) {
  if (destination.empty()) return false;
  // A new file belongs to the run's user and group, or to the group of a
  // directory that hands its group down (set-group bit); the directory is
  // queried once for all its files.
  const std::string_view directory = SplitAtLastSeparator(destination).directory;
  if (!newFileOwner_.known || directory != newFileOwner_.directory) {
    struct stat status {};
    if (fstat(parent, &status) != 0) return false;
    newFileOwner_ = {true, std::string(directory), geteuid(),
                     GroupOfNewFileIn(status.st_mode, status.st_gid)};
  }
  return sourceStatus.st_uid == newFileOwner_.user && sourceStatus.st_gid == newFileOwner_.group;
}

const PosixFileSystem::DestinationFacts& PosixFileSystem::FactsOfDestination(
    int parent, const std::string& destination) {
  const std::string_view directory = SplitAtLastSeparator(destination).directory;
  if (destinationFacts_.known && directory == destinationFacts_.directory) {
    return destinationFacts_;
  }
  destinationFacts_ = {!destination.empty(), std::string(directory), durable_.RulesFor(parent)};
  return destinationFacts_;
}

void PosixFileSystem::SettleHeldStamps() {
  const int error = durable_.SettleHeldStampsBehind();
  if (walkFlushFailure_ == 0) walkFlushFailure_ = error;
}

OperationError PosixFileSystem::CopyInto(const CopyRequest& request, CopyProgressListener& listener,
                                         PreparedCopy ahead) {
  // The temporary is made with the source's permission bits (one made ahead
  // with those of `sourceStatus` too), so that they need setting again only
  // where the umask took some or special bits are set.
  const mode_t mode = request.sourceStatus.st_mode & 07777;
  TemporaryFile temporary(request.parent, request.name);
  const bool madeAhead = ahead.temporary.Valid();
  if (madeAhead) ahead.HandTemporaryTo(temporary);
  // The listener is asked before anything is written: an Abort asked already
  // ends the copy here, with no temporary made (one made ahead is removed).
  if (listener.CopyProgress(0) == CopyAnswer::kCancel) return OperationError::System(ECANCELED);
  if (!madeAhead) {
    if (const int error = temporary.Create(options_.useUnnamedTemporary, mode & 0777); error != 0) {
      return OperationError::System(error);
    }
  }
  const int target = temporary.Fd();

  // Content, after what was filled ahead; a whole copy made ahead is only told.
  const ContentLayout layout = LayoutOf(request.source, request.sourceStatus);
  std::int64_t total = ahead.filled;
  if (total > 0 && !ahead.finished &&
      (lseek(request.source, total, SEEK_SET) != total ||
       lseek(target, total, SEEK_SET) != total)) {
    return OperationError::System(errno);
  }
  if (ahead.finished) {
    if (total > 0 && listener.CopyProgress(total) == CopyAnswer::kCancel) {
      return OperationError::System(ECANCELED);
    }
  } else if (const int error =
                 CopyContent(request.source, request.sourceStatus, layout, target, total, listener);
             error != 0) {
    return OperationError::System(error);
  }

  // A source written to meanwhile fails like a file held open by a writer; the
  // next run copies it once it is quiet. One read to its end yields what its
  // size does not state; a change of its size or time still shows.
  if ((layout != ContentLayout::kReadToEnd && total != request.sourceStatus.st_size) ||
      ChangedSince(request.source, request.sourceStatus, madeAhead)) {
    return OperationError::System(EBUSY);
  }
  // Where the file system may show a name before the content under it reaches
  // the device, the copy goes in place with a stand-in stamp that every later
  // run takes for out of date, and gets its own once a flush has carried its
  // content there (see durable_writes.h).
  const DestinationFacts& facts = FactsOfDestination(request.parent, request.destination);
  const StampOrder stamps =
      StampOrder::For(request.sourceStatus, facts.rules.stampWaitsForFlush,
                      facts.rules.flushesEachCopy);
  if (const OperationError error = FinishTemporary(target, request, ahead, stamps, facts);
      error.Failed()) {
    return error;
  }
  return PutInPlace(temporary, request, stamps);
}

OperationError PosixFileSystem::FinishTemporary(int target, const CopyRequest& request,
                                                const PreparedCopy& ahead, const StampOrder& stamps,
                                                const DestinationFacts& facts) {
  const struct stat& status = request.sourceStatus;
  // A copy that waits for its stamp stays writable for its owner until then
  // too (see StampDue::modeWaits).
  const mode_t mode = ModeUntilSettled(status, stamps);
  if (ahead.finished) {
    if (mayChangeOwners_ && !ahead.ownerHandled &&
        !OwnedLikeSource(request.parent, request.destination, status)) {
      // Made ahead for the run's own user and group, in a directory that hands
      // down another group: the owner now, and the special bits it may clear again.
      if (fchown(target, status.st_uid, status.st_gid) != 0) {
        if (!OwnerRefused(errno)) return OperationError::System(errno);
      } else if ((mode & (S_ISUID | S_ISGID)) != 0 && fchmod(target, mode) != 0) {
        return OperationError::System(errno);
      }
    }
    // Made ahead by a thread that judged the file system otherwise.
    if (stamps.standsIn != ahead.stampStandsIn && futimens(target, stamps.Before()) != 0) {
      return OperationError::System(errno);
    }
    if (mode != (status.st_mode & 07777) && fchmod(target, mode) != 0) {
      return OperationError::System(errno);
    }
    return {};
  }
  // The owner first: a change of owner may clear the set-user and set-group bits.
  if (mayChangeOwners_ && !OwnedLikeSource(request.parent, request.destination, status) &&
      fchown(target, status.st_uid, status.st_gid) != 0 && !OwnerRefused(errno)) {
    return OperationError::System(errno);
  }
  // The temporary was made with the source's permission bits through the umask.
  const mode_t created = status.st_mode & 0777 & ~umask_;
  if (mode != created && fchmod(target, mode) != 0) {
    return OperationError::System(errno);
  }
  if (futimens(target, stamps.Before()) != 0) return OperationError::System(errno);
  // A write the file system took but could not carry out shows here at the
  // latest (on a share, the server's disk full); the copy then fails instead
  // of going in place short.
  if (facts.rules.closeReports) {
    if (const int error = WritesDelivered(target); error != 0) {
      return OperationError::System(error);
    }
  }
  return {};
}

OperationError PosixFileSystem::PutInPlace(TemporaryFile& temporary, const CopyRequest& request,
                                           const StampOrder& stamps) {
  if (stamps.flushedFirst) {
    const int error = durable_.SettleHeldStamps(temporary.Fd()).CarryOut();
    if (error != 0) return OperationError::System(error);
  }
  // What is there, itself and not a link's target, is judged just before it is
  // replaced: a directory stays, and a read-only file is refused, also for a
  // user whom the system would let write. The old version is held open across
  // the rename, so that freeing it is left to the releaser, not done in the rename.
  UniqueFd oldVersion;
  struct stat existing {};
  bool nameTaken = false;
  const int error = temporary.Publish(
      [&] {
        // Without a descriptor to spare, the status alone serves.
        oldVersion.Reset(
            openat(request.parent, request.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (oldVersion.Valid() ? fstat(oldVersion.Get(), &existing) != 0
                               : fstatat(request.parent, request.name.c_str(), &existing,
                                         AT_SYMLINK_NOFOLLOW) != 0) {
          return errno == ENOENT ? 0 : errno;
        }
        if (S_ISDIR(existing.st_mode)) return EISDIR;
        // The file system takes this name for another one of this run that put
        // or found the file here: that one's file stays.
        if (!request.destination.empty() &&
            !Claim({.path = request.destination, .exists = true, .parent = request.parent})) {
          nameTaken = true;
          return EEXIST;
        }
        if (S_ISREG(existing.st_mode) && (existing.st_mode & S_IWUSR) == 0) return EACCES;
        return 0;
      },
      request.foundMissing);
  if (nameTaken) return OperationError::NameTaken();
  if (error != 0) return OperationError::System(error);
  if (!request.destination.empty()) settled_.Made(request.destination);
  wroteAnything_ = true;
  // Closing the copy is left to the releaser too: on a local disk it is a
  // tenth of a small file's copy, and on a network share it waits. One with a
  // stand-in stamp stays open until it gets its own.
  if (stamps.standsIn) {
    const mode_t mode = request.sourceStatus.st_mode & 07777;
    const bool modeWaits = ModeUntilSettled(request.sourceStatus, stamps) != mode;
    if (durable_.HoldStamp(temporary.TakeDescriptor(), stamps.source,
                           request.sourceStatus.st_size, modeWaits ? &mode : nullptr)) {
      SettleHeldStamps();
    }
  } else {
    // Its content is on the device by now, so the name never shows these
    // times over content that is not.
    if (stamps.timesAfterPlacing && futimens(temporary.Fd(), stamps.source) != 0 &&
        walkFlushFailure_ == 0) {
      walkFlushFailure_ = errno;
    }
    workAhead_.Release(temporary.TakeDescriptor(), 0);
  }
  if (oldVersion.Valid() && S_ISREG(existing.st_mode) && existing.st_nlink == 1) {
    workAhead_.Release(std::move(oldVersion), existing.st_size);
  }
  return {};
}
