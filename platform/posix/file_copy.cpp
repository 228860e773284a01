// Copying one file on Linux. The content goes into a temporary file in the
// destination directory that gets the source's permissions and times; only then is
// it put in place under the final name in one step. A failed or cancelled copy
// therefore never leaves a partial file, and the old destination stays as it was.
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "platform/posix/file_system.h"
#include "platform/posix/support.h"

namespace {

// Bytes per copy step: the progress listener hears from the copy after each one.
constexpr std::size_t kChunkBytes = 8 * 1024 * 1024;
constexpr std::size_t kBufferBytes = 1024 * 1024;
constexpr int kNameCandidates = 8;
// The path of a copy whose name is not settled (one outside the confined root).
const std::string kNoPath;

// The hidden temporary names of the copy to `target`: the same on every run, so a
// run killed before it put its copy in place leaves a name that the next copy of
// the same file takes over and removes. `candidate` picks one of several in case a
// name is taken by something that cannot be removed.
std::string TemporaryName(const std::string& target, int candidate) {
  std::uint64_t hash = 0xCBF29CE484222325ULL;  // FNV-1a
  for (const char byte : target)
    hash = (hash ^ static_cast<unsigned char>(byte)) * 0x100000001B3ULL;
  hash = (hash ^ static_cast<std::uint64_t>(candidate)) * 0x100000001B3ULL;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string name = ".tervik-";
  for (int shift = 60; shift >= 0; shift -= 4) name += kDigits[(hash >> shift) & 15];
  return name + ".tmp";
}

// The file being written: unnamed (O_TMPFILE) where the file system allows it,
// otherwise a hidden named file that is removed again unless it was put in place.
class TemporaryFile {
 public:
  TemporaryFile(int parent, const std::string& target) : parent_(parent), target_(target) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (!name_.empty()) unlinkat(parent_, name_.c_str(), 0);
  }

  // Creates the file with the permission bits `mode` (through the umask).
  // Returns 0 or the error code. A named file is locked for as long as this
  // run writes it, so that another run into the same directory never takes its
  // name over (see WithFreeName); an unnamed one is locked before it gets a
  // temporary name.
  int Create(bool unnamed, mode_t mode) {
    if (unnamed) {
      fd_.Reset(openat(parent_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
      if (fd_.Valid()) return 0;
      // Kernels and file systems without unnamed files say so in one of these ways.
      if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
    }
    return WithFreeName([this, mode](const std::string& name) {
      fd_.Reset(openat(parent_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       mode));
      if (!fd_.Valid()) return errno;
      // Another run may have taken the new name over before the lock was held:
      // then the name is no longer this file's, and the next name is tried.
      struct stat mine {}, named {};
      if (flock(fd_.Get(), LOCK_EX | LOCK_NB) != 0 || fstat(fd_.Get(), &mine) != 0 ||
          fstatat(parent_, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
          mine.st_ino != named.st_ino || mine.st_dev != named.st_dev) {
        fd_.Reset();
        return EEXIST;
      }
      name_ = name;
      return 0;
    });
  }

  // Takes an unnamed file made beforehand in the same way.
  void Adopt(UniqueFd unnamed) { fd_ = std::move(unnamed); }

  int Fd() const { return fd_.Get(); }

  // Puts the finished file in place as the target. A missing target is taken in
  // one step; what is there is replaced (a link itself, not its target) unless
  // `refusal` gives a reason against it. Returns 0 or the error code.
  template <typename Refusal>
  int Publish(Refusal refusal) {
    if (name_.empty()) {
      const int error = LinkAs(target_);
      if (error != EEXIST) return error;
    }
    if (const int refused = refusal(); refused != 0) return refused;
    if (!name_.empty()) return Rename();
    // An unnamed file gets a temporary name, then replaces the old file by a rename.
    flock(fd_.Get(), LOCK_EX | LOCK_NB);
    const int error = WithFreeName([this](const std::string& name) {
      const int linked = LinkAs(name);
      if (linked == 0) name_ = name;
      return linked;
    });
    return error != 0 ? error : Rename();
  }

 private:
  // Calls `make` with the temporary names in turn until it does not answer
  // EEXIST. A name left by an earlier, interrupted run is removed and used again;
  // one that a running copy still holds locked is left to it.
  template <typename Make>
  int WithFreeName(Make make) {
    for (int candidate = 0; candidate < kNameCandidates; ++candidate) {
      const std::string name = TemporaryName(target_, candidate);
      int error = make(name);
      if (error == EEXIST && TakeOverLeftover(name)) error = make(name);
      if (error != EEXIST) return error;
    }
    return EEXIST;
  }

  // Removes the temporary `name` unless a running copy holds it locked.
  bool TakeOverLeftover(const std::string& name) {
    const UniqueFd leftover(
        openat(parent_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (leftover.Valid() && flock(leftover.Get(), LOCK_EX | LOCK_NB) != 0) return false;
    return unlinkat(parent_, name.c_str(), 0) == 0;
  }

  int LinkAs(const std::string& name) {
    if (linkat(fd_.Get(), "", parent_, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT && errno != EPERM) return errno;
    // Without the capability for AT_EMPTY_PATH, the descriptor's /proc entry serves.
    const std::string self = "/proc/self/fd/" + std::to_string(fd_.Get());
    return linkat(AT_FDCWD, self.c_str(), parent_, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0
                                                                                         : errno;
  }

  int Rename() {
    if (renameat(parent_, name_.c_str(), parent_, target_.c_str()) != 0) return errno;
    name_.clear();
    return 0;
  }

  int parent_;
  const std::string& target_;
  UniqueFd fd_;
  std::string name_;  // empty for an unnamed file or once put in place
};

// True when the source was written to while it was being copied (its size or
// last-write time moved since `opened` was read): the copy may then mix old and
// new content, which must never be put in place under the real name. With
// `statusToo`, a change of its permission bits counts as well.
bool ChangedSince(int source, const struct stat& opened, bool statusToo) {
  struct stat now {};
  if (fstat(source, &now) != 0) return true;
  const auto moved = [](const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec || a.tv_nsec != b.tv_nsec;
  };
  return now.st_size != opened.st_size || moved(now.st_mtim, opened.st_mtim) ||
         (statusToo && moved(now.st_ctim, opened.st_ctim));
}

// A file system that holds no owners, or not this one, refuses a change of
// owner in one of these ways; the copy then keeps the run's own owner.
bool OwnerRefused(int error) {
  return error == EPERM || error == EINVAL || error == EOPNOTSUPP || error == ENOSYS ||
         error == EACCES;
}

bool CopyRangeUnsupported(int error) {
  return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP ||
         error == EBADF;
}

// Copies up to `limit` bytes through `buffer`; the count, 0 at the end, or -1
// with errno set.
ssize_t ReadWriteChunk(int from, int to, char* buffer, std::size_t limit) {
  std::size_t copied = 0;
  while (copied < limit) {
    const ssize_t got = read(from, buffer, std::min(kBufferBytes, limit - copied));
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

int PosixFileSystem::ParentForWriting(const std::string& path, std::string& name, UniqueFd& owned) {
  if (confined_.Contains(path)) return confined_.ParentOf(path, name);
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
  // The source and the unnamed temporary, when both were opened ahead, with the
  // source's status from then.
  UniqueFd from;
  UniqueFd unnamed;
  struct stat sourceStatus {};
  std::int64_t filledAhead = 0;
  if (OpenedAhead* opened = probesAhead_.TakeOpened(place)) {
    filler_.TakeBack(*opened);
    from.Reset(std::exchange(opened->source, -1));
    unnamed.Reset(std::exchange(opened->temporary, -1));
    sourceStatus = opened->status;
    filledAhead = opened->filled;
  } else if (const OperationError error = OpenSource(source, from); error.Failed()) {
    return error;
  } else if (const OperationError error = StatusOfSource(from.Get(), sourceStatus);
             error.Failed()) {
    return error;
  }

  // Below the root the name is claimed for this run; one refused already (it
  // reached another name's entry) is refused before anything is written.
  const std::string& settling = confined_.Contains(destination) ? destination : kNoPath;
  if (!settling.empty() && !Claim(destination, false)) return OperationError::NameTaken();

  std::string name;
  UniqueFd ownedParent;
  const int parent = ParentForWriting(destination, name, ownedParent);
  if (parent < 0) return OperationError::System(errno);
  if (!unnamed.Valid()) {
    return CopyInto(from.Get(), sourceStatus, parent, name, settling, listener);
  }
  // A source opened ahead that was written to or changed its permission bits
  // since, before this copy or during it, is copied once more from the start
  // as it is then; only a change during that copy fails it.
  const OperationError error = CopyInto(from.Get(), sourceStatus, parent, name, settling,
                                        listener, std::move(unnamed), filledAhead);
  if (error.systemCode != EBUSY) return error;
  if (lseek(from.Get(), 0, SEEK_SET) != 0) return OperationError::System(errno);
  if (const OperationError again = StatusOfSource(from.Get(), sourceStatus); again.Failed()) {
    return again;
  }
  return CopyInto(from.Get(), sourceStatus, parent, name, settling, listener);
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
  bool copyRange = true;
  // The listener heard of no bytes yet: it was asked before the first.
  std::int64_t told = 0;
  while (total < sourceStatus.st_size) {
    ssize_t copied;
    if (copyRange) {
      copied = copy_file_range(source, nullptr, target, nullptr, kChunkBytes, 0);
      if (copied < 0 && CopyRangeUnsupported(errno)) {
        copyRange = false;
        continue;
      }
    } else {
      if (!copyBuffer_) copyBuffer_.reset(new char[kBufferBytes]);
      copied = ReadWriteChunk(source, target, copyBuffer_.get(), kChunkBytes);
    }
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
  const std::size_t slash = destination.rfind('/');
  const std::string_view directory(destination.data(), slash == std::string::npos ? 0 : slash);
  if (!newFileOwner_.known || directory != newFileOwner_.directory) {
    struct stat status {};
    if (fstat(parent, &status) != 0) return false;
    newFileOwner_ = {true, std::string(directory), geteuid(),
                     (status.st_mode & S_ISGID) != 0 ? status.st_gid : getegid()};
  }
  return sourceStatus.st_uid == newFileOwner_.user && sourceStatus.st_gid == newFileOwner_.group;
}

OperationError PosixFileSystem::CopyInto(int source, const struct stat& sourceStatus, int parent,
                              const std::string& name, const std::string& destination,
                              CopyProgressListener& listener, UniqueFd unnamed,
                              std::int64_t filledAhead) {
  // The listener is asked before anything is written: an Abort asked already
  // ends the copy here, with no temporary made.
  if (listener.CopyProgress(0) == CopyAnswer::kCancel) return OperationError::System(ECANCELED);
  // The temporary is made with the source's permission bits (one opened ahead
  // with those of `sourceStatus` too), so that they need setting again only
  // where the umask took some or special bits are set.
  const mode_t mode = sourceStatus.st_mode & 07777;
  TemporaryFile temporary(parent, name);
  // The permission bits the temporary was made with, through the umask.
  const mode_t created = mode & 0777 & ~umask_;
  const bool openedAhead = unnamed.Valid();
  if (openedAhead) {
    temporary.Adopt(std::move(unnamed));
  } else if (const int error = temporary.Create(options_.useUnnamedTemporary, mode & 0777);
             error != 0) {
    return OperationError::System(error);
  }
  const int target = temporary.Fd();

  // Content, after what was filled ahead.
  std::int64_t total = filledAhead;
  if (total > 0 &&
      (lseek(source, total, SEEK_SET) != total || lseek(target, total, SEEK_SET) != total)) {
    return OperationError::System(errno);
  }
  if (const int error = CopyContent(source, sourceStatus, target, total, listener); error != 0) {
    return OperationError::System(error);
  }

  // A source written to meanwhile fails like a file held open by a writer; the
  // next run copies it once it is quiet.
  if (total != sourceStatus.st_size || ChangedSince(source, sourceStatus, openedAhead)) {
    return OperationError::System(EBUSY);
  }
  // The owner first: a change of owner may clear the set-user and set-group bits.
  if (mayChangeOwners_ && !OwnedLikeSource(parent, destination, sourceStatus) &&
      fchown(target, sourceStatus.st_uid, sourceStatus.st_gid) != 0 && !OwnerRefused(errno)) {
    return OperationError::System(errno);
  }
  if (mode != created && fchmod(target, mode) != 0) return OperationError::System(errno);
  const timespec times[2] = {sourceStatus.st_atim, sourceStatus.st_mtim};
  if (futimens(target, times) != 0) return OperationError::System(errno);
  // What is there, itself and not a link's target, is judged just before it is
  // replaced: a directory stays, and a read-only file is refused, also for a
  // user whom the system would let write. The old version is held open across
  // the rename, so that freeing it is left to the releaser, not done in the rename.
  UniqueFd oldVersion;
  struct stat existing {};
  bool nameTaken = false;
  const int error = temporary.Publish([&] {
    // Without a descriptor to spare, the status alone serves.
    oldVersion.Reset(openat(parent, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (oldVersion.Valid() ? fstat(oldVersion.Get(), &existing) != 0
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
  });
  if (error == 0 && !destination.empty()) settled_.Made(destination);
  if (error == 0 && oldVersion.Valid() && S_ISREG(existing.st_mode) && existing.st_nlink == 1) {
    oldVersions_.Release(std::move(oldVersion), existing.st_size);
  }
  return nameTaken ? OperationError::NameTaken() : OperationError::System(error);
}
