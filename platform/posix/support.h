// Small pieces shared by the POSIX file-system layer: an owned descriptor, paths
// of any length split so that the *at calls can reach them, the packed stamp of
// a file time and the attribute word.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "job/filesystem_port.h"

// A file descriptor closed when it goes out of scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  bool Valid() const { return fd_ >= 0; }
  int Get() const { return fd_; }
  // Hands the descriptor to the caller, who closes it.
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A path as a directory descriptor plus the rest of the path, which is shorter
// than PATH_MAX. Short paths keep AT_FDCWD and the whole text; longer ones have
// their leading directories opened piece by piece (links followed), so no path is
// refused or cut for its length alone.
struct PathAt {
  UniqueFd directory;
  std::string rest;
  int Fd() const { return directory.Valid() ? directory.Get() : AT_FDCWD; }
  const char* Name() const { return rest.c_str(); }
};

// Splits `path` for the *at calls; false with errno set when a leading piece
// cannot be opened.
bool LocatePath(const std::string& path, PathAt& at);

// True when `path` is `directory` + "/" + at least one more character.
inline bool IsInside(const std::string& path, const std::string& directory) {
  return path.size() > directory.size() + 1 && path[directory.size()] == '/' &&
         path.compare(0, directory.size(), directory) == 0;
}

// Removes the last element of `items` equal to `item`, if any: a stack whose
// entries normally leave last in, first out.
template <typename T>
void EraseLast(std::vector<T>& items, const T& item) {
  for (auto at = items.rbegin(); at != items.rend(); ++at) {
    if (*at == item) {
      items.erase(std::next(at).base());
      return;
    }
  }
}

// The directories whose listings are open, innermost last, so that an entry of
// the innermost one is reached from its descriptor instead of by walking its
// whole path again.
class OpenDirectories {
 public:
  void Enter(const std::string& text, int fd) { entered_.push_back({&text, fd}); }
  void Leave(int fd) { EraseLast(entered_, Entered{nullptr, fd}); }
  // The descriptor of the innermost directory when `path` is its text + "/" +
  // one name, with `name` pointing at that name inside `path`; else -1.
  int Holding(const std::string& path, const char*& name) const;

 private:
  struct Entered {
    const std::string* text;
    int fd;
    // The descriptor alone tells the entries apart.
    bool operator==(const Entered& other) const { return fd == other.fd; }
  };
  std::vector<Entered> entered_;
};

// The packed local date-time of a file time (see platform/packed_stamp.h).
PackedStamp StampOf(std::int64_t seconds);

// The attribute word of an entry named `name` whose status (links followed) has
// `mode`; `isLink` when the entry itself is a symbolic link.
std::uint32_t AttributeWord(const std::string& name, std::uint32_t mode, bool isLink);

// The identity (device and inode) of a statx result.
FileIdentity IdentityOfStatus(const struct statx& status);

// The group a file or directory made now in a directory with `directoryMode`
// and `directoryGroup` gets: the directory's own where it hands it down (the
// set-group bit), else the process's.
inline gid_t GroupOfNewFileIn(mode_t directoryMode, gid_t directoryGroup) {
  return (directoryMode & S_ISGID) != 0 ? directoryGroup : getegid();
}

// The status queries a probe of a destination file asks for.
inline constexpr unsigned kProbeMask = STATX_TYPE | STATX_SIZE | STATX_MTIME;
// What a probe answers for a statx result: stamp and size of a regular file,
// nothing for anything else.
FileStatus ProbeAnswerOf(const struct statx& status);
