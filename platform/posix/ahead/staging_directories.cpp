#include "platform/posix/ahead/staging_directories.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace {

constexpr char kPlaceName[] = ".tervik-staging.tmp";
constexpr char kTemporaryPrefix[] = ".tervik-";
constexpr char kTemporarySuffix[] = ".tmp";

// The group a new file gets in a directory with this status: the directory's
// own where it hands it down, else the process's.
gid_t NewFileGroupIn(const struct stat& directory) {
  return (directory.st_mode & S_ISGID) != 0 ? directory.st_gid : getegid();
}

// Whether the open directory `directory` gives new files access list entries
// of its own. Asked by path, which an O_PATH descriptor allows; a file system
// without access lists answers that it has none.
bool HandsDownAccessList(int directory) {
  const std::string path = "/proc/self/fd/" + std::to_string(directory);
  return getxattr(path.c_str(), "system.posix_acl_default", nullptr, 0) > 0;
}

std::string DirectoryName(int index) { return std::to_string(index); }

bool IsTemporaryName(const char* name) {
  const std::size_t length = std::strlen(name);
  const std::size_t prefix = sizeof kTemporaryPrefix - 1;
  const std::size_t suffix = sizeof kTemporarySuffix - 1;
  return length > prefix + suffix && std::strncmp(name, kTemporaryPrefix, prefix) == 0 &&
         std::strcmp(name + length - suffix, kTemporarySuffix) == 0;
}

// Removes the temporaries in the open directory `directory` that no running
// copy holds locked. Anything else there is left alone.
void RemoveLeftovers(int directory) {
  const int listed = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return;
  DIR* stream = fdopendir(listed);
  if (stream == nullptr) {
    close(listed);
    return;
  }
  while (const dirent* entry = readdir(stream)) {
    if (!IsTemporaryName(entry->d_name)) continue;
    const UniqueFd leftover(
        openat(directory, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!leftover.Valid() || flock(leftover.Get(), LOCK_EX | LOCK_NB) != 0) continue;
    unlinkat(directory, entry->d_name, 0);
  }
  closedir(stream);
}

// Removes the empty directory `name` of `parent`; one left with temporaries
// nobody holds is emptied first. False when it stays.
bool RemoveEmptied(int parent, const char* name) {
  if (unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
  if (errno != ENOTEMPTY && errno != EEXIST) return false;
  const UniqueFd directory(openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory.Valid()) return false;
  RemoveLeftovers(directory.Get());
  return unlinkat(parent, name, AT_REMOVEDIR) == 0;
}

// Makes the directory `name` of `parent`, owner only, or takes the one there
// when nobody else can have put anything in it: it is the run's own user's
// and only that user may write there. Another run into the same root shares
// it; its temporaries are locked while it holds them. Returns the open
// directory, with its status in `status`, or -1.
int OpenOwnDirectory(int parent, const char* name, struct stat& status) {
  const bool made = mkdirat(parent, name, 0700) == 0;
  if (!made && errno != EEXIST) return -1;
  UniqueFd directory(openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory.Valid() || fstat(directory.Get(), &status) != 0) return -1;
  if (!made && (status.st_uid != geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
    return -1;
  }
  return directory.Release();
}

}  // namespace

void StagingDirectories::SetRoot(UniqueFd root) {
  const std::lock_guard<std::mutex> guard(lock_);
  root_ = std::move(root);
}

bool StagingDirectories::Prepare() {
  if (!root_.Valid()) return false;
  struct stat status {};
  place_.Reset(OpenOwnDirectory(root_.Get(), kPlaceName, status));
  if (!place_.Valid() || HandsDownAccessList(place_.Get())) return false;
  device_ = status.st_dev;
  newFileGroup_ = NewFileGroupIn(status);
  for (int index = 0; index < kDirectories; ++index) {
    directories_[index].Reset(OpenOwnDirectory(place_.Get(), DirectoryName(index).c_str(), status));
    if (!directories_[index].Valid() || NewFileGroupIn(status) != newFileGroup_) return false;
  }
  return true;
}

bool StagingDirectories::Suits(int destination) {
  if (DirectoryFor(std::string()) < 0) return false;
  // The status the file system keeps: asking the server would cost every
  // directory a round trip, and where a directory hands its group down does
  // not change under a run.
  struct statx status {};
  if (statx(destination, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MODE | STATX_GID, &status) !=
      0) {
    return false;
  }
  const gid_t newFileGroup = (status.stx_mode & S_ISGID) != 0 ? status.stx_gid : getegid();
  return makedev(status.stx_dev_major, status.stx_dev_minor) == device_ &&
         newFileGroup == newFileGroup_ && !HandsDownAccessList(destination);
}

int StagingDirectories::DirectoryFor(const std::string& destinationPath) {
  if (!prepared_.load(std::memory_order_acquire)) {
    const std::lock_guard<std::mutex> guard(lock_);
    if (!prepared_.load(std::memory_order_relaxed)) {
      unavailable_ = !Prepare();
      prepared_.store(true, std::memory_order_release);
    }
  }
  if (unavailable_) return -1;
  std::uint64_t hash = 0xCBF29CE484222325ULL;  // FNV-1a
  for (const char byte : destinationPath)
    hash = (hash ^ static_cast<unsigned char>(byte)) * 0x100000001B3ULL;
  return directories_[hash % kDirectories].Get();
}

void StagingDirectories::Clear() {
  const std::lock_guard<std::mutex> guard(lock_);
  if (!root_.Valid()) return;
  // A run that staged nothing still clears what an interrupted one left: the
  // place is normally missing, and asking costs one request.
  if (!place_.Valid()) {
    place_.Reset(openat(root_.Get(), kPlaceName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (place_.Valid()) {
    for (int index = 0; index < kDirectories; ++index) {
      directories_[index].Reset();
      RemoveEmptied(place_.Get(), DirectoryName(index).c_str());
    }
    place_.Reset();
    unlinkat(root_.Get(), kPlaceName, AT_REMOVEDIR);
  }
  root_.Reset();
  unavailable_ = true;
  prepared_.store(true, std::memory_order_release);
}
