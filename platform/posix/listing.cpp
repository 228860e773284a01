// Directory listings on Linux: which listing the walk gets (one read ahead, the
// live one of the door's, or a single entry), and the walk leaving a
// destination directory at a copy pass listing's end.
#include <dirent.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>

#include "platform/posix/entry_status.h"
#include "platform/posix/file_system.h"
#include "platform/posix/path_text.h"
#include "platform/posix/support.h"

namespace {

// The one entry of a listing whose pattern names something other than a directory.
class SingleEntry : public DirectoryListing {
 public:
  explicit SingleEntry(DirEntry entry) : entry_(std::move(entry)) {}
  bool Next(DirEntry& entry) override {
    if (given_) return false;
    given_ = true;
    entry = entry_;
    return true;
  }

 private:
  DirEntry entry_;
  bool given_ = false;
};

// A copy pass listing whose end is the walk leaving its destination directory:
// told once the listing and the work done ahead for it are gone, so that no
// write into that directory is left to come.
class LeavingListing : public DirectoryListing {
 public:
  LeavingListing(std::unique_ptr<DirectoryListing> listing, std::function<void()> left)
      : listing_(std::move(listing)), left_(std::move(left)) {}
  ~LeavingListing() override {
    listing_.reset();
    left_();
  }
  bool Next(DirEntry& entry) override { return listing_->Next(entry); }

 private:
  std::unique_ptr<DirectoryListing> listing_;
  std::function<void()> left_;
};

}  // namespace

std::unique_ptr<DirectoryListing> PosixFileSystem::ListEntries(const NativeString& pattern) {
  std::unique_ptr<DirectoryListing> listing;
  if (!workAhead_.TakeSurveyListing(pattern, listing)) listing = OpenListing(pattern, {});
  return listing;
}

std::unique_ptr<DirectoryListing> PosixFileSystem::ListEntriesBeside(
    const NativeString& pattern, const NativeString& destinationDir) {
  workAhead_.StartCopyPass(pattern, destinationDir);
  std::unique_ptr<DirectoryListing> listing;
  int openError = 0;
  if (workAhead_.TakeCopyPassListing(pattern, destinationDir, listing, openError)) {
    if (!listing) listingFailure_ = OperationError::System(openError);
  } else {
    listing = OpenListing(pattern, destinationDir);
  }
  // Only a run whose access is checked holds directories, or one that took
  // over what a killed run held.
  if (!closedDirectories_.MayHoldAny()) return listing;
  if (!listing) {
    // Nothing is copied below a directory that cannot be listed.
    closedDirectories_.WalkLeft(destinationDir);
    return listing;
  }
  return std::make_unique<LeavingListing>(
      std::move(listing), [this, destinationDir] { closedDirectories_.WalkLeft(destinationDir); });
}

std::unique_ptr<DirectoryListing> PosixFileSystem::OpenListing(const NativeString& pattern,
                                                               const NativeString& destinationDir) {
  // An entry of the directory listed last is reached from it; other paths
  // from their start.
  PathAt at;
  const char* name = nullptr;
  int base = openDirectories_.Holding(pattern, name);
  if (base < 0) {
    if (!LocatePath(pattern, at)) {
      listingFailure_ = OperationError::System(errno);
      return nullptr;
    }
    base = at.Fd();
    name = at.Name();
  }
  const int fd = openat(base, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    return workAhead_.ListLive(
        {.directory = UniqueFd(fd), .text = pattern, .destinationDir = destinationDir});
  }
  if (errno != ENOTDIR) {
    listingFailure_ = OperationError::System(errno);
    return nullptr;
  }
  const std::string lastName(SplitAtLastSeparator(pattern).name);
  DirEntry entry;
  errno = 0;
  if (!DescribeEntry(base, name, lastName.c_str(), DT_UNKNOWN, entry) ||
      (entry.attributes & kAttributeDirectory) != 0 || !entry.identity.Known()) {
    // Gone, or changed into a directory, since it was opened.
    listingFailure_ = OperationError::System(errno != 0 ? errno : ENOTDIR);
    return nullptr;
  }
  return std::make_unique<SingleEntry>(std::move(entry));
}
