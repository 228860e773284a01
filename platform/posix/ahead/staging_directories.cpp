#include "platform/posix/ahead/staging_directories.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/posix/temporary_file.h"

namespace {

constexpr char kPlaceName[] = ".tervik-staging.tmp";

// Whether the open directory `directory` gives new files access list entries
// of its own. Asked by path, which an O_PATH descriptor allows; a file system
// without access lists answers that it has none.
bool HandsDownAccessList(int directory) {
  const std::string path = "/proc/self/fd/" + std::to_string(directory);
  return getxattr(path.c_str(), "system.posix_acl_default", nullptr, 0) > 0;
}

std::string DirectoryName(int index) { return std::to_string(index); }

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
    if (TemporaryFile::IsTemporaryName(entry->d_name)) {
      TemporaryFile::RemoveLeftover(directory, entry->d_name);
    }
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
  AssertOn(walk_, "StagingDirectories::SetRoot");
  const std::lock_guard<std::mutex> guard(lock_);
  root_ = std::move(root);
}

bool StagingDirectories::Prepare() {
  if (!root_.Valid()) return false;
  struct stat status {};
  place_.Reset(OpenOwnDirectory(root_.Get(), kPlaceName, status));
  if (!place_.Valid() || HandsDownAccessList(place_.Get())) return false;
  device_ = status.st_dev;
  newFileGroup_ = GroupOfNewFileIn(status.st_mode, status.st_gid);
  for (int index = 0; index < tuning::kStagingDirectories; ++index) {
    directories_[index].Reset(OpenOwnDirectory(place_.Get(), DirectoryName(index).c_str(), status));
    if (!directories_[index].Valid() ||
        GroupOfNewFileIn(status.st_mode, status.st_gid) != newFileGroup_) {
      return false;
    }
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
  return makedev(status.stx_dev_major, status.stx_dev_minor) == device_ &&
         GroupOfNewFileIn(status.stx_mode, status.stx_gid) == newFileGroup_ &&
         !HandsDownAccessList(destination);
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
  return directories_[hash % tuning::kStagingDirectories].Get();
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
    for (int index = 0; index < tuning::kStagingDirectories; ++index) {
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
