// The queries, directory making, permissions, error texts and clock of the Linux
// file-system layer. Listing, copying and the tone live in their own files.
#include "platform/posix/file_system.h"

#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/error_texts.h"
#include "platform/posix/entry_status.h"
#include "platform/system_text.h"

namespace {

// A failed query that says the path is not there or cannot be a directory there;
// any other failure (no permission, a name too long) leaves the directory possibly
// present. ELOOP and EXDEV are links refused on the way.
bool MissingOrMalformed(int error) {
  return error == ENOENT || error == ENOTDIR || error == EINVAL || error == ELOOP || error == EXDEV;
}

// The status of `path` with links followed; errno set when it fails.
bool StatusFollowing(const std::string& path, unsigned mask, struct statx& status) {
  PathAt at;
  return LocatePath(path, at) && statx(at.Fd(), at.Name(), AT_STATX_DONT_SYNC, mask, &status) == 0;
}

// The tree walk keeps one directory open per level; a deep tree needs more
// descriptors than the usual soft limit of 1024.
void RaiseDescriptorLimit() {
  const rlim_t wanted = tuning::kDescriptorLimitWanted;
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) return;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(limit.rlim_max, wanted);
  setrlimit(RLIMIT_NOFILE, &limit);
}

// The kernel doubles a process's table of descriptors as it fills, and once
// threads share the table each doubling waits for an RCU grace period: a
// stall of several milliseconds for the thread that opens, in a virtual
// machine up to tens. A run holds many descriptors at once (every copy of a
// batch that waits for its stamps), so the table is made that large at the
// start, before any thread shares it. Tables never shrink.
void ReserveDescriptorTable() {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t reserved = std::min<rlim_t>(limit.rlim_cur, tuning::kDescriptorsReserved);
  if (reserved < 2) return;
  const UniqueFd any(open("/", O_PATH | O_CLOEXEC));
  if (!any.Valid()) return;
  // Taking the highest descriptor wanted grows the table to hold it.
  const UniqueFd highest(fcntl(any.Get(), F_DUPFD_CLOEXEC, static_cast<int>(reserved - 1)));
}

// Whether `capability` is in the process's effective set.
bool HasCapability(int capability) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  return (data[capability / 32].effective & (1u << (capability % 32))) != 0;
}

// Whether the process may change the owners of files it does not own: root, or
// the capability for it.
bool MayChangeOwners() { return geteuid() == 0 || HasCapability(CAP_CHOWN); }

// The process's file creation mask; umask has no call that only reads it.
mode_t CurrentUmask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

}  // namespace

bool ReadNamesOf(int directory, const std::function<void(std::string_view)>& each) {
  const UniqueFd listing(openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing.Valid()) return false;
  std::unique_ptr<char[]> buffer(new char[tuning::kListingBufferBytes]);
  for (;;) {
    const ssize_t bytes = ReadRecords(listing.Get(), buffer.get());
    if (bytes < 0) return false;
    if (bytes == 0) return true;
    ForEachRecord(buffer.get(), bytes, [&](const struct dirent64& record) {
      each(record.d_name);
      return true;
    });
  }
}

PosixFileSystem::PosixFileSystem(Options options)
    : options_(options),
      umask_(CurrentUmask()),
      mayChangeOwners_(MayChangeOwners()),
      confined_(options.useOpenat2),
      workAhead_({.on = options.workAhead,
                  .waitingQuery = options.waitingQuery,
                  .waitingDirectoryMade = options.waitingDirectoryMade,
                  .stagingFrom = options.stagingFrom,
                  .fillAheadFrom = options.fillAheadFrom,
                  .copyAheadUpTo = options.copyAheadUpTo,
                  .unnamedTemporaries = options.useUnnamedTemporary,
                  .umask = umask_,
                  .mayChangeOwners = mayChangeOwners_,
                  .user = geteuid(),
                  .group = getegid()},
                 {.walk = walk_, .open = openDirectories_, .confined = confined_}),
      closedDirectories_({.confined = confined_,
                          .applyMode = [this](const std::string& path,
                                              mode_t mode) { return ApplyMode(path, mode); },
                          .checked = geteuid() != 0 && !HasCapability(CAP_DAC_OVERRIDE),
                          .mayChangeAnyMode = geteuid() == 0 || HasCapability(CAP_FOWNER),
                          .mayChangeOwners = mayChangeOwners_}) {
  RaiseDescriptorLimit();
  ReserveDescriptorTable();
}

bool PosixFileSystem::IsExistingFile(const NativeString& path) {
  struct statx status {};
  const char* name = nullptr;
  const int directory = openDirectories_.Holding(path, name);
  const bool found = directory >= 0
                         ? statx(directory, name, AT_STATX_DONT_SYNC, STATX_TYPE, &status) == 0
                         : StatusFollowing(path, STATX_TYPE, status);
  return found && !S_ISDIR(status.stx_mode);
}

bool PosixFileSystem::IsExistingDirectory(const NativeString& path, const ListingPlace& place) {
  bool present = workAhead_.TakeDirectoryFound(place);
  if (!present) {
    struct statx status {};
    if (!StatusForQuery(path, STATX_TYPE, status)) return !MissingOrMalformed(errno);
    present = S_ISDIR(status.stx_mode);
  }
  // A directory that another name of this run settled is not this name's.
  return present && (!confined_.Contains(path) || Claim({.path = path, .exists = true}));
}

bool PosixFileSystem::Claim(const ClaimRequest& request) {
  return settled_.Claim(
      request.path, request.exists,
      [&](const std::function<void(std::string_view)>& each) {
        std::string name;
        const int directory =
            request.parent >= 0 ? request.parent : confined_.ParentOf(request.path, name);
        return directory >= 0 && ReadNamesOf(directory, each);
      },
      request.foldsLikeAnother);
}

bool PosixFileSystem::StatusForQuery(const std::string& path, unsigned mask,
                                     struct statx& status) {
  if (!confined_.Contains(path)) return StatusFollowing(path, mask, status);
  // Beneath the root, the entry itself: a link there is never looked through.
  std::string name;
  const int parent = confined_.ParentOf(path, name);
  return parent >= 0 &&
         statx(parent, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, mask, &status) == 0;
}

FileIdentity PosixFileSystem::IdentityOf(const NativeString& path) {
  return IdentityFollowing(path);
}

OperationError PosixFileSystem::MakeDirectoryPath(const NativeString& path) {
  const WorkAhead::Writing writing{workAhead_, path};
  if (confined_.Contains(path)) {
    // Each level below the root in turn, none of them through a link.
    for (std::size_t slash = path.find('/', path.find_first_not_of('/'));;
         slash = path.find('/', slash + 1)) {
      const std::string level = path.substr(0, slash);
      if (confined_.Contains(level) && !IsExistingDirectory(level)) {
        if (const OperationError made = MakeDirectory(level); made.Failed()) return made;
      }
      if (slash == std::string::npos) return {};
    }
  }
  // Level by level from the start of the path, each opened before the next is
  // made: no path grows too long, and links the user put on the way are followed.
  UniqueFd current;
  if (!path.empty() && path[0] == '/') {
    current.Reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!current.Valid()) return OperationError::System(errno);
  }
  std::size_t start = 0;
  bool madeLast = false;
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::duration took{};
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string level = path.substr(start, end - start);
    start = end + 1;
    if (level.empty()) continue;
    const int base = current.Valid() ? current.Get() : AT_FDCWD;
    started = std::chrono::steady_clock::now();
    madeLast = mkdirat(base, level.c_str(), 0777) == 0;
    took = std::chrono::steady_clock::now() - started;
    if (!madeLast && errno != EEXIST) return OperationError::System(errno);
    const int next = openat(base, level.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (next < 0) return OperationError::System(errno);
    current.Reset(next);
  }
  if (madeLast) workAhead_.DirectoryMade(path, took);
  if (madeLast) wroteAnything_ = true;
  // An empty path names no directory, as mkdir("") says.
  return current.Valid() ? OperationError{} : OperationError::System(ENOENT);
}

OperationError PosixFileSystem::MakeDirectory(const NativeString& path) {
  const WorkAhead::Writing writing{workAhead_, path};
  const bool below = confined_.Contains(path);
  if (below) closedDirectories_.BeforeWriting(path);
  if (below && !Claim({.path = path, .exists = false})) return OperationError::NameTaken();
  const auto started = std::chrono::steady_clock::now();
  const int error = MakeOneDirectory(path);
  if (error == 0 && below) settled_.Made(path);
  if (error == 0) workAhead_.DirectoryMade(path, std::chrono::steady_clock::now() - started);
  if (error == 0) wroteAnything_ = true;
  return OperationError::System(error);
}

OperationError PosixFileSystem::FlushWrites(FlushProgressListener& listener) {
  // The walk has ended, so no copy ahead begins any more: the staging place
  // goes, and the directories still held open get their modes, before the
  // flush that carries those changes too.
  workAhead_.WalkEnded();
  if (closedDirectories_.GiveAllBack()) wroteAnything_ = true;
  if (!wroteAnything_ && !durable_.HoldsStamps()) return OperationError::System(walkFlushFailure_);
  // Without a root (a destination never confined) only the copies whose
  // stamps wait are flushed.
  const UniqueFd root(confined_.DuplicateRoot());
  // A batch still settled behind the walk ends first.
  if (const int settled = durable_.AwaitSettling(); walkFlushFailure_ == 0) {
    walkFlushFailure_ = settled;
  }
  const int error = CarryOutTelling(durable_.FinalFlush(root.Get()), listener);
  wroteAnything_ = false;
  return OperationError::System(walkFlushFailure_ != 0 ? walkFlushFailure_ : error);
}

int PosixFileSystem::MakeOneDirectory(const std::string& path) {
  madeDirectory_.known = false;
  closedDirectories_.ForgetMade();
  if (confined_.Contains(path)) {
    std::string name;
    const int parent = confined_.ParentOf(path, name);
    if (parent < 0 || mkdirat(parent, name.c_str(), 0777) != 0) return errno;
    struct statx made {};
    if (statx(parent, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC,
              ClosedDirectories::kStatusMask, &made) == 0) {
      madeDirectory_ = {path, true, static_cast<mode_t>(made.stx_mode & 07777), made.stx_uid,
                        made.stx_gid};
      closedDirectories_.NoteMade(path, made);
    }
    return 0;
  }
  PathAt at;
  return LocatePath(path, at) && mkdirat(at.Fd(), at.Name(), 0777) == 0 ? 0 : errno;
}

OperationError PosixFileSystem::SetAttributes(const NativeString& path, std::uint32_t attributes) {
  const mode_t mode = (attributes >> kPermissionShift) & 07777;
  const bool directory = (attributes & kAttributeDirectory) != 0;
  const mode_t now = directory ? closedDirectories_.HoldWhileFilled(path, mode) : mode;
  const bool madeSo =
      madeDirectory_.known && madeDirectory_.mode == now && path == madeDirectory_.path;
  madeDirectory_.known = false;
  const int error = madeSo ? 0 : ApplyMode(path, now);
  if (error == 0 && !madeSo) wroteAnything_ = true;
  if (error == 0 && directory) closedDirectories_.ModeGiven(path, now);
  return OperationError::System(error);
}

PosixFileSystem::~PosixFileSystem() {
  // The job has ended, so no copy ahead begins any more. The staging place
  // goes before the root may get a mode that keeps it from being changed.
  workAhead_.WalkEnded();
  closedDirectories_.GiveAllBack();
}

int PosixFileSystem::ApplyMode(const std::string& path, mode_t mode) {
  if (confined_.Contains(path)) {
    std::string name;
    const int parent = confined_.ParentOf(path, name);
    // A link in the way is left alone (the call refuses it).
    return parent >= 0 && fchmodat(parent, name.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0 ? 0
                                                                                         : errno;
  }
  PathAt at;
  return LocatePath(path, at) && fchmodat(at.Fd(), at.Name(), mode, 0) == 0 ? 0 : errno;
}

void PosixFileSystem::CopyOwnership(const NativeString& source, const NativeString& destination) {
  if (!mayChangeOwners_) return;
  struct statx status {};
  if (!StatusFollowing(source, STATX_UID | STATX_GID, status)) return;
  if (madeDirectory_.known && madeDirectory_.user == status.stx_uid &&
      madeDirectory_.group == status.stx_gid && destination == madeDirectory_.path) {
    return;
  }
  madeDirectory_.known = false;
  // Refusals (a file system without owners, an owner unknown there) leave the
  // run's own owner, as they would leave a directory's default mode.
  if (confined_.Contains(destination)) {
    std::string name;
    const int parent = confined_.ParentOf(destination, name);
    if (parent >= 0) {
      fchownat(parent, name.c_str(), status.stx_uid, status.stx_gid, AT_SYMLINK_NOFOLLOW);
    }
    return;
  }
  PathAt at;
  if (LocatePath(destination, at)) fchownat(at.Fd(), at.Name(), status.stx_uid, status.stx_gid, 0);
}

void PosixFileSystem::ConfineWritesBeneath(const NativeString& root) {
  // A root that cannot be opened confines nothing; writes below it fail anyway.
  if (!confined_.Open(root)) return;
  workAhead_.DestinationConfined();
  closedDirectories_.AdoptRecordLeft();
}

FileStatus PosixFileSystem::ProbeFile(const NativeString& path, const ListingPlace& place) {
  FileStatus found;
  if (!workAhead_.TakeProbe(place, found)) {
    struct statx status {};
    if (StatusForQuery(path, kProbeMask, status)) found = ProbeAnswerOf(status);
  }
  probedWithoutFile_.clear();
  if (!confined_.Contains(path)) return found;
  // A name that reaches what another one of this run settled has no file of
  // its own here.
  if (!Claim({.path = path, .exists = found.size >= 0})) return {};
  if (found.size < 0) probedWithoutFile_ = path;
  return found;
}

NativeString PosixFileSystem::ErrorText(const OperationError& error) {
  if (error.notRegularFile) return kNotRegularFileText;
  if (error.nameTaken) return kNameTakenText;
  char buffer[256];
  std::string text = strerror_r(error.systemCode, buffer, sizeof buffer);
  TrimSystemText(text);
  return text;
}

TimeOfDay PosixFileSystem::LocalTimeOfDay() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // The copy pass asks after every file; the zone rules are asked once a second.
  if (now.tv_sec != clockSecond_) {
    std::tm local{};
    localtime_r(&now.tv_sec, &local);
    clockSecond_ = now.tv_sec;
    clockTime_ = {local.tm_hour, local.tm_min, local.tm_sec, 0};
  }
  TimeOfDay time = clockTime_;
  time.millisecond = static_cast<int>(now.tv_nsec / 1000000);
  return time;
}
