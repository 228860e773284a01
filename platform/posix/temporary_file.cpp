#include "platform/posix/temporary_file.h"

#include <sys/file.h>

#include <cerrno>
#include <cstdint>

namespace {
// A named temporary is ".tervik-<16 hex digits>.tmp".
constexpr std::string_view kPrefix = ".tervik-";
constexpr std::string_view kSuffix = ".tmp";
}  // namespace

TemporaryFile::~TemporaryFile() {
  if (!name_.empty()) unlinkat(nameDirectory_, name_.c_str(), 0);
}

std::string TemporaryFile::NameOf(int candidate) const {
  std::uint64_t hash = 0xCBF29CE484222325ULL;  // FNV-1a
  for (const char byte : target_)
    hash = (hash ^ static_cast<unsigned char>(byte)) * 0x100000001B3ULL;
  hash = (hash ^ static_cast<std::uint64_t>(candidate)) * 0x100000001B3ULL;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string name(kPrefix);
  for (int shift = 60; shift >= 0; shift -= 4) name += kDigits[(hash >> shift) & 15];
  return name.append(kSuffix);
}

int TemporaryFile::Create(bool unnamed, mode_t mode) {
  if (unnamed) {
    const int error = CreateUnnamed(mode);
    if (!UnnamedRefused(error)) return error;
  }
  return WithFreeName([this, mode](const std::string& name) { return CreateNamed(name, mode); });
}

int TemporaryFile::CreateUnnamed(mode_t mode) {
  fd_.Reset(openat(parent_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
  return fd_.Valid() ? 0 : errno;
}

bool TemporaryFile::UnnamedRefused(int error) {
  // Kernels and file systems without unnamed files say so in one of these ways.
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

int TemporaryFile::CreateNamed(const std::string& name, mode_t mode) {
  fd_.Reset(
      openat(parent_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd_.Valid()) return errno;
  // Another run may have taken the new name over before the lock was held:
  // it unlinks a leftover it can lock, and may make a file of its own under
  // the name. The name is then no longer this file's, and the next name is
  // tried. Such an unlink leaves this file no link, as the kernel counts
  // them: asking that looks up no name and asks nothing of a file system that
  // keeps its statuses remotely, where looking the name up again would cost a
  // query of the directory after every file made in it. Only a file system
  // that counts no link for a file just made has the name looked up, and the
  // identities compared as the kernel knows them.
  constexpr int kKnown = AT_STATX_DONT_SYNC;
  struct statx mine {}, named{};
  const auto stillMine = [&] {
    if (statx(fd_.Get(), "", AT_EMPTY_PATH | kKnown, STATX_NLINK | STATX_INO, &mine) != 0) {
      return false;
    }
    if (mine.stx_nlink > 0) return true;
    return statx(parent_, name.c_str(), AT_SYMLINK_NOFOLLOW | kKnown, STATX_INO, &named) == 0 &&
           mine.stx_ino == named.stx_ino && mine.stx_dev_major == named.stx_dev_major &&
           mine.stx_dev_minor == named.stx_dev_minor;
  };
  if (flock(fd_.Get(), LOCK_EX | LOCK_NB) != 0 || !stillMine()) {
    fd_.Reset();
    return EEXIST;
  }
  name_ = name;
  return 0;
}

bool TemporaryFile::IsTemporaryName(std::string_view name) {
  return name.size() > kPrefix.size() + kSuffix.size() &&
         name.substr(0, kPrefix.size()) == kPrefix &&
         name.substr(name.size() - kSuffix.size()) == kSuffix;
}

bool TemporaryFile::RemoveLeftover(int directory, const char* name) {
  const UniqueFd leftover(openat(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (leftover.Valid() && flock(leftover.Get(), LOCK_EX | LOCK_NB) != 0) return false;
  return unlinkat(directory, name, 0) == 0;
}

void TemporaryFile::LockUnnamed() { flock(fd_.Get(), LOCK_EX | LOCK_NB); }

int TemporaryFile::LinkAs(const std::string& name) {
  if (linkat(fd_.Get(), "", parent_, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  if (errno != ENOENT && errno != EPERM) return errno;
  // Without the capability for AT_EMPTY_PATH, the descriptor's /proc entry serves.
  const std::string self = "/proc/self/fd/" + std::to_string(fd_.Get());
  return linkat(AT_FDCWD, self.c_str(), parent_, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

int TemporaryFile::Rename() {
  if (renameat(nameDirectory_, name_.c_str(), parent_, target_.c_str()) != 0) return errno;
  name_.clear();
  return 0;
}
