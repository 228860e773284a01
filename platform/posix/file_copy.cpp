// Copying one file on Linux. The content goes into a temporary file in the
// destination directory that gets the source's permissions and times; only then is
// it put in place under the final name in one step. A failed or cancelled copy
// therefore never leaves a partial file, and the old destination stays as it was.
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "platform/posix/copy_steps.h"
#include "platform/posix/file_system.h"
#include "platform/posix/support.h"
#include "platform/posix/temporary_file.h"

namespace {

// Bytes per copy step: the progress listener hears from the copy after each one.
constexpr std::size_t kChunkBytes = 8 * 1024 * 1024;
constexpr std::size_t kBufferBytes = 1024 * 1024;
// The path of a copy whose name is not settled (one outside the confined root).
const std::string kNoPath;

// The directory part of `destination`, by which facts about the directory a
// copy goes to are kept for its next files; empty for a bare name.
std::string_view DirectoryPartOf(const std::string& destination) {
  const std::size_t slash = destination.rfind('/');
  return std::string_view(destination.data(), slash == std::string::npos ? 0 : slash);
}

}  // namespace

int PosixFileSystem::ParentForWriting(const std::string& path, std::string& name, UniqueFd& owned) {
  if (confined_.Contains(path)) {
    OpenForWriting(path);
    return confined_.ParentOf(path, name);
  }
  const std::size_t slash = path.rfind('/');
  name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string parent = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : path.substr(0, slash);
  PathAt at;
  if (!LocatePath(parent, at)) return -1;
  owned.Reset(openat(at.Fd(), at.Name(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  return owned.Valid() ? owned.Get() : -1;
}

OperationError PosixFileSystem::CopyWithProgress(const NativeString& source,
                                                 const NativeString& destination,
                                                 CopyProgressListener& listener,
                                                 const ListingPlace& place) {
  const ProbesAhead::WriteScope writing{probesAhead_, destination};
  // The source and the temporary, when both were opened ahead (or the whole
  // copy made ahead), with the source's status from then.
  UniqueFd from;
  TemporaryMadeAhead ahead;
  struct stat sourceStatus {};
  if (OpenedAhead* opened = probesAhead_.TakeOpened(place)) {
    filler_.TakeBack(*opened);
    from.Reset(std::exchange(opened->source, -1));
    ahead.fd.Reset(std::exchange(opened->temporary, -1));
    ahead.directory = opened->temporaryDirectory;
    ahead.name = std::exchange(opened->temporaryName, std::string());
    ahead.filled = opened->filled;
    ahead.finished = opened->finished;
    ahead.ownerHandled = opened->ownerHandled;
    ahead.staged = opened->staged;
    sourceStatus = opened->status;
    opened->Close();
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
  if (!settling.empty() && !Claim(destination, false, -1, &foldsLikeAnother)) {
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
    if (!copied.Failed()) oldVersions_.Release(std::move(from), 0);
    return copied;
  };
  if (!ahead.fd.Valid()) {
    return closeLater(
        CopyInto(from.Get(), sourceStatus, parent, name, settling, listener, {}, foundMissing));
  }
  // A source opened ahead that was written to or changed its permission bits
  // since, before this copy or during it, is copied once more from the start
  // as it is then; only a change during that copy fails it. So is one copied
  // ahead into a staging directory that could not be put in place from there
  // (a directory below the root on another file system, a server that moves
  // no file across directories): what the copy beside it meets is reported.
  const bool staged = ahead.staged;
  const OperationError error = CopyInto(from.Get(), sourceStatus, parent, name, settling, listener,
                                        std::move(ahead), foundMissing);
  const bool copyAgain = error.systemCode == EBUSY ||
                         (staged && error.systemCode != 0 && error.systemCode != ECANCELED);
  if (!copyAgain) return closeLater(error);
  if (lseek(from.Get(), 0, SEEK_SET) != 0) return OperationError::System(errno);
  if (const OperationError again = StatusOfSource(from.Get(), sourceStatus); again.Failed()) {
    return again;
  }
  return closeLater(
      CopyInto(from.Get(), sourceStatus, parent, name, settling, listener, {}, foundMissing));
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
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size()) {
    PathAt at;
    if (!LocatePath(path, at)) return -1;
    sourceParent_.Reset(at.directory.Release());
    sourceParentText_.clear();
    name = at.rest;
    return sourceParent_.Valid() ? sourceParent_.Get() : AT_FDCWD;
  }
  name = path.substr(slash + 1);
  const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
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

int PosixFileSystem::CopyContent(int source, const struct stat& sourceStatus, int target,
                                 std::int64_t& total, CopyProgressListener& listener) {
  // Shared extents in one step where the file system can, else chunks up to
  // the size found at open; a source that grows or shrinks meanwhile is caught
  // afterwards by its size and last-write time.
  if (total == 0 && sourceStatus.st_size > 0 && TryClone(source, sourceStatus.st_dev, target)) {
    total = sourceStatus.st_size;
  }
  bool inKernel = true;
  // The listener heard of no bytes yet: it was asked before the first.
  std::int64_t told = 0;
  while (total < sourceStatus.st_size) {
    const ssize_t copied =
        CopyStep(source, target, kChunkBytes, inKernel, copyBuffer_, kBufferBytes);
    if (copied < 0 && errno == EINTR) continue;
    // Space that files filled ahead hold is given back first: the files then
    // fare as if copied one after the other.
    if (copied < 0 && (errno == ENOSPC || errno == EDQUOT) && filler_.GiveBackSpace()) continue;
    if (copied < 0) return errno;
    if (copied == 0) break;
    total += copied;
    told = total;
    if (listener.CopyProgress(total) == CopyAnswer::kCancel) return ECANCELED;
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
  const std::string_view directory = DirectoryPartOf(destination);
  if (!newFileOwner_.known || directory != newFileOwner_.directory) {
    struct stat status {};
    if (fstat(parent, &status) != 0) return false;
    newFileOwner_ = {true, std::string(directory), geteuid(),
                     GroupOfNewFileIn(status.st_mode, status.st_gid)};
  }
  return sourceStatus.st_uid == newFileOwner_.user && sourceStatus.st_gid == newFileOwner_.group;
}

// Judged once per destination directory, as the walk's copies go through them.
bool PosixFileSystem::CloseMayReportWrites(int parent, const std::string& destination) {
  const std::string_view directory = DirectoryPartOf(destination);
  if (closeReports_.known && directory == closeReports_.directory) return closeReports_.reports;
  const bool reports = CloseMayReportWritesOn(parent);
  closeReports_ = {!destination.empty(), std::string(directory), reports};
  return reports;
}

OperationError PosixFileSystem::CopyInto(int source, const struct stat& sourceStatus, int parent,
                                         const std::string& name, const std::string& destination,
                                         CopyProgressListener& listener, TemporaryMadeAhead ahead,
                                         bool foundMissing) {
  // The temporary is made with the source's permission bits (one made ahead
  // with those of `sourceStatus` too), so that they need setting again only
  // where the umask took some or special bits are set.
  const mode_t mode = sourceStatus.st_mode & 07777;
  TemporaryFile temporary(parent, name);
  const bool madeAhead = ahead.fd.Valid();
  if (madeAhead) {
    temporary.Adopt(std::move(ahead.fd), std::exchange(ahead.name, std::string()), ahead.directory);
  }
  // The listener is asked before anything is written: an Abort asked already
  // ends the copy here, with no temporary made (one made ahead is removed).
  if (listener.CopyProgress(0) == CopyAnswer::kCancel) return OperationError::System(ECANCELED);
  // The permission bits the temporary was made with, through the umask.
  const mode_t created = mode & 0777 & ~umask_;
  if (!madeAhead) {
    if (const int error = temporary.Create(options_.useUnnamedTemporary, mode & 0777); error != 0) {
      return OperationError::System(error);
    }
  }
  const int target = temporary.Fd();

  // Content, after what was filled ahead; a whole copy made ahead is only told.
  std::int64_t total = ahead.filled;
  if (total > 0 && !ahead.finished &&
      (lseek(source, total, SEEK_SET) != total || lseek(target, total, SEEK_SET) != total)) {
    return OperationError::System(errno);
  }
  if (const int error = CopyContent(source, sourceStatus, target, total, listener); error != 0) {
    return OperationError::System(error);
  }

  // A source written to meanwhile fails like a file held open by a writer; the
  // next run copies it once it is quiet.
  if (total != sourceStatus.st_size || ChangedSince(source, sourceStatus, madeAhead)) {
    return OperationError::System(EBUSY);
  }
  if (!ahead.finished) {
    // The owner first: a change of owner may clear the set-user and set-group bits.
    if (mayChangeOwners_ && !OwnedLikeSource(parent, destination, sourceStatus) &&
        fchown(target, sourceStatus.st_uid, sourceStatus.st_gid) != 0 && !OwnerRefused(errno)) {
      return OperationError::System(errno);
    }
    if (mode != created && fchmod(target, mode) != 0) return OperationError::System(errno);
    const timespec times[2] = {sourceStatus.st_atim, sourceStatus.st_mtim};
    if (futimens(target, times) != 0) return OperationError::System(errno);
    // A write the file system took but could not carry out shows here at the
    // latest (on a share, the server's disk full); the copy then fails
    // instead of going in place short.
    if (CloseMayReportWrites(parent, destination)) {
      if (const int error = WritesDelivered(target); error != 0) {
        return OperationError::System(error);
      }
    }
  } else if (mayChangeOwners_ && !ahead.ownerHandled &&
             !OwnedLikeSource(parent, destination, sourceStatus)) {
    // Made ahead for the run's own user and group, in a directory that hands
    // down another group: the owner now, and the special bits it may clear again.
    if (fchown(target, sourceStatus.st_uid, sourceStatus.st_gid) != 0) {
      if (!OwnerRefused(errno)) return OperationError::System(errno);
    } else if ((mode & (S_ISUID | S_ISGID)) != 0 && fchmod(target, mode) != 0) {
      return OperationError::System(errno);
    }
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
        oldVersion.Reset(openat(parent, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (oldVersion.Valid()
                ? fstat(oldVersion.Get(), &existing) != 0
                : fstatat(parent, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0) {
          return errno == ENOENT ? 0 : errno;
        }
        if (S_ISDIR(existing.st_mode)) return EISDIR;
        // The file system takes this name for another one of this run that put
        // or found the file here: that one's file stays.
        if (!destination.empty() && !Claim(destination, true, parent)) {
          nameTaken = true;
          return EEXIST;
        }
        if (S_ISREG(existing.st_mode) && (existing.st_mode & S_IWUSR) == 0) return EACCES;
        return 0;
      },
      foundMissing);
  if (error == 0 && !destination.empty()) settled_.Made(destination);
  // Closing the copy is left to the releaser too: on a local disk it is a
  // tenth of a small file's copy, and on a network share it waits.
  if (error == 0) oldVersions_.Release(temporary.TakeDescriptor(), 0);
  if (error == 0 && oldVersion.Valid() && S_ISREG(existing.st_mode) && existing.st_nlink == 1) {
    oldVersions_.Release(std::move(oldVersion), existing.st_size);
  }
  return nameTaken ? OperationError::NameTaken() : OperationError::System(error);
}
