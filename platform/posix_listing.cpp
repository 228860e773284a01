// Directory listings on Linux: entries streamed from getdents64 with one status
// query each, relative to the open directory, so that a huge directory is never
// held in memory and a deep one is never reached by its whole path again.
#include <dirent.h>

#include <cerrno>
#include <cstring>

#include "platform/posix_filesystem.h"
#include "platform/posix_support.h"

namespace {

constexpr unsigned kEntryMask = STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_MTIME | STATX_INO;
constexpr std::size_t kListingBufferBytes = 32 * 1024;

// Fills `entry` for `path` relative to `directory`, shown as `name`. `type` is
// the kind getdents reported (DT_UNKNOWN when not known): a link is followed to
// its target and marked; one whose target is missing is listed as an empty file
// with no stamp. False when the entry has vanished meanwhile.
bool DescribeEntry(int directory, const char* path, const std::string& name, unsigned char type,
                   DirEntry& entry) {
  bool isLink = type == DT_LNK;
  struct statx status {};
  int result = statx(directory, path, AT_STATX_DONT_SYNC | (isLink ? 0 : AT_SYMLINK_NOFOLLOW),
                     kEntryMask, &status);
  if (result == 0 && S_ISLNK(status.stx_mode)) {
    isLink = true;
    result = statx(directory, path, AT_STATX_DONT_SYNC, kEntryMask, &status);
  }
  entry.name = name;
  if (result == 0) {
    entry.attributes = AttributeWord(name, status.stx_mode, isLink);
    entry.size = S_ISDIR(status.stx_mode) ? 0 : static_cast<std::int64_t>(status.stx_size);
    entry.stamp = StampOf(status.stx_mtime.tv_sec);
    entry.identity = IdentityOfStatus(status);
    return true;
  }
  if (errno == ENOENT && !isLink) return false;
  // A dangling link, or an entry that cannot be queried (a directory readable but
  // not searchable): what getdents told is all there is.
  const std::uint32_t mode = isLink ? (S_IFLNK | 0777) : type == DT_DIR ? S_IFDIR : S_IFREG;
  entry.attributes = AttributeWord(name, mode, isLink);
  entry.size = 0;
  entry.stamp = kNoStamp;
  entry.identity = {};
  return true;
}

// The entries of an open directory: "." and ".." first, whatever order the file
// system gives them in, then the rest as getdents64 returns them.
class DirectoryStream : public DirectoryListing {
 public:
  explicit DirectoryStream(UniqueFd directory)
      : directory_(std::move(directory)), buffer_(new char[kListingBufferBytes]) {}

  bool Next(DirEntry& entry) override {
    while (selfAndParentGiven_ < 2) {
      const char* name = selfAndParentGiven_++ == 0 ? "." : "..";
      if (DescribeEntry(directory_.Get(), name, name, DT_DIR, entry)) return true;
    }
    for (;;) {
      if (offset_ >= filled_ && !Refill()) return false;
      const auto* record = reinterpret_cast<const struct dirent64*>(buffer_.get() + offset_);
      offset_ += record->d_reclen;
      const char* name = record->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      if (DescribeEntry(directory_.Get(), name, name, record->d_type, entry)) return true;
    }
  }

 private:
  bool Refill() {
    ssize_t bytes;
    do {
      bytes = getdents64(directory_.Get(), buffer_.get(), kListingBufferBytes);
    } while (bytes < 0 && errno == EINTR);
    if (bytes <= 0) return false;
    filled_ = static_cast<std::size_t>(bytes);
    offset_ = 0;
    return true;
  }

  UniqueFd directory_;
  std::unique_ptr<char[]> buffer_;
  std::size_t filled_ = 0;
  std::size_t offset_ = 0;
  int selfAndParentGiven_ = 0;
};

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

}  // namespace

std::unique_ptr<DirectoryListing> PosixFileSystem::ListEntries(const NativeString& pattern) {
  PathAt at;
  if (!LocatePath(pattern, at)) return nullptr;
  const int fd = openat(at.Fd(), at.Name(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) return std::make_unique<DirectoryStream>(UniqueFd(fd));
  if (errno != ENOTDIR) return nullptr;
  DirEntry entry;
  if (!DescribeEntry(at.Fd(), at.Name(), LastComponent(pattern), DT_UNKNOWN, entry) ||
      (entry.attributes & kAttributeDirectory) != 0 || !entry.identity.Known()) {
    return nullptr;
  }
  return std::make_unique<SingleEntry>(std::move(entry));
}
