#include "platform/posix/closed_directories.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

#include "platform/posix/path_text.h"

namespace {

// The owner's bits a directory needs for the run to make entries in it.
constexpr mode_t kOwnerFills = S_IWUSR | S_IXUSR;

// The write and search bits that let this process make entries in a directory
// with `status`: those of the class of its mode that applies to the process.
mode_t WriteAndSearchBitsFor(const struct statx& status) {
  if (status.stx_uid == geteuid()) return S_IWUSR | S_IXUSR;
  bool member = status.stx_gid == getegid();
  if (!member) {
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(getgroups(0, nullptr), 0)));
    const int count = getgroups(static_cast<int>(groups.size()), groups.data());
    member = count > 0 && std::find(groups.begin(), groups.begin() + count, status.stx_gid) !=
                              groups.begin() + count;
  }
  return member ? S_IWGRP | S_IXGRP : S_IWOTH | S_IXOTH;
}

// Whether `status` (asked with STATX_INO | STATX_BTIME) is of the directory
// `held` names: the same inode, born at the same time where both say when.
bool SameDirectoryAs(const struct statx& status, const HeldDirectory& held) {
  if (!S_ISDIR(status.stx_mode) || status.stx_ino != held.inode) return false;
  if (held.bornSeconds == 0 && held.bornNanoseconds == 0) return true;
  return (status.stx_mask & STATX_BTIME) != 0 && status.stx_btime.tv_sec == held.bornSeconds &&
         status.stx_btime.tv_nsec == held.bornNanoseconds;
}

// The identity of `status` in `held`.
void NoteIdentity(const struct statx& status, HeldDirectory& held) {
  held.inode = status.stx_ino;
  const bool born = (status.stx_mask & STATX_BTIME) != 0;
  held.bornSeconds = born ? status.stx_btime.tv_sec : 0;
  held.bornNanoseconds = born ? status.stx_btime.tv_nsec : 0;
}

}  // namespace

ClosedDirectories::ClosedDirectories(Access access) : access_(std::move(access)) {}

bool ClosedDirectories::StatusBelowRoot(const std::string& path, struct statx& status) {
  std::string name;
  const int parent = access_.confined.ParentOf(path, name);
  return parent >= 0 && statx(parent, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC,
                              kStatusMask, &status) == 0;
}

void ClosedDirectories::NoteMade(const std::string& path, const struct statx& status) {
  HeldDirectory identity;
  NoteIdentity(status, identity);
  made_ = MadeDirectory{path, identity.inode, identity.bornSeconds, identity.bornNanoseconds};
}

mode_t ClosedDirectories::HoldWhileFilled(const std::string& path, mode_t due) {
  if ((due & kOwnerFills) == kOwnerFills || !access_.checked) return due;
  const mode_t widened = due | kOwnerFills;
  HeldDirectory directory{path, false, {}, due, widened};
  if (const auto relative = access_.confined.PlainRelativeOf(path);
      relative && !relative->empty()) {
    directory.belowRoot = true;
    directory.relative = *relative;
    struct statx status {};
    if (made_ && path == made_->path) {
      directory.inode = made_->inode;
      directory.bornSeconds = made_->bornSeconds;
      directory.bornNanoseconds = made_->bornNanoseconds;
    } else if (StatusBelowRoot(path, status)) {
      NoteIdentity(status, directory);
    }
  }
  // Recorded before it is widened. Where the record cannot be written it is
  // held all the same, as the copy pass needs: only a killed run then leaves
  // it as wide as the run made it.
  held_.Record(directory);
  held_.Hold(std::move(directory));
  return widened;
}

void ClosedDirectories::ModeGiven(const std::string& path, mode_t mode) {
  if (access_.checked && !access_.mayChangeOwners && (mode & kOwnerFills) == kOwnerFills && made_ &&
      path == made_->path) {
    NoteWritable(path);
  }
}

void ClosedDirectories::BeforeWriting(const std::string& path) {
  if (!access_.checked) return;
  const PathParts parts = SplitAtLastSeparator(path);
  if (!parts.hasSeparator) return;
  const std::string_view directory = parts.directory;
  for (auto known = writableDirectories_.rbegin(); known != writableDirectories_.rend(); ++known) {
    if (directory == *known) return;
  }
  const std::string text(directory);
  // The root is the user's choice, and where the record of held directories goes.
  if (!access_.confined.Contains(text)) return;
  if (OpenDirectoryUp(text, 0)) NoteWritable(text);
}

void ClosedDirectories::NoteWritable(const std::string& directory) {
  while (!writableDirectories_.empty() && !IsInside(directory, writableDirectories_.back()) &&
         directory != writableDirectories_.back()) {
    writableDirectories_.pop_back();
  }
  if (writableDirectories_.empty() || writableDirectories_.back() != directory) {
    writableDirectories_.push_back(directory);
  }
}

bool ClosedDirectories::OpenDirectoryUp(const std::string& directory, int depth) {
  ConfinedRoot& confined = access_.confined;
  // A directory above that the run cannot search through keeps this one out
  // of reach (EACCES from the walk down to it or from its status): that one
  // is opened first, then this one is looked at again.
  const auto openAbove = [&] {
    if (errno != EACCES || depth >= 4096) return false;
    const std::string above(SplitAtLastSeparator(directory).directory);
    return confined.Contains(above) && OpenDirectoryUp(above, depth + 1);
  };
  struct statx status {};
  for (int attempt = 0; !StatusBelowRoot(directory, status); ++attempt) {
    if (attempt > 0 || !openAbove()) return false;
  }
  if (!S_ISDIR(status.stx_mode)) return false;
  const mode_t mode = status.stx_mode & 07777;
  const mode_t needed = WriteAndSearchBitsFor(status);
  if ((mode & needed) == needed) return true;
  // Everyone else's bits are never widened: that would open the directory to
  // every user while the run writes there.
  if ((needed & S_IRWXO) != 0) return false;
  if (status.stx_uid != geteuid() && !access_.mayChangeAnyMode) return false;
  const auto relative = confined.PlainRelativeOf(directory);
  if (!relative) return false;
  HeldDirectory held{directory, true, *relative, mode, static_cast<mode_t>(mode | needed)};
  NoteIdentity(status, held);
  // Never widened without its entry in the record: a killed run would leave
  // it so for good.
  if (!held_.Record(held)) return false;
  std::string name;
  const int parent = confined.ParentOf(directory, name);
  if (parent < 0 || fchmodat(parent, name.c_str(), held.widened, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  held_.Hold(std::move(held));
  return true;
}

void ClosedDirectories::WalkLeft(const std::string& destinationDir) {
  if (held_.Empty()) return;
  const auto relative = access_.confined.PlainRelativeOf(destinationDir);
  if (relative) GiveModes(held_.TakeAtOrBelow(*relative));
}

bool ClosedDirectories::GiveAllBack() {
  std::vector<HeldDirectory> held = held_.TakeAll();
  const bool any = !held.empty();
  GiveModes(std::move(held));
  return any;
}

void ClosedDirectories::GiveModes(std::vector<HeldDirectory> directories) {
  for (const HeldDirectory& directory : directories) {
    access_.applyMode(directory.path, directory.due);
  }
  if (!directories.empty()) writableDirectories_.clear();
  held_.Settle(directories);
}

void ClosedDirectories::AdoptRecordLeft() {
  ConfinedRoot& confined = access_.confined;
  std::vector<HeldDirectory> passedOver;
  for (HeldDirectory& left : held_.Open(UniqueFd(confined.DuplicateRoot()), confined.RootText())) {
    // Only a directory that is still the one recorded, with the very mode that
    // run gave it: one changed since is someone's choice.
    struct statx status {};
    if (StatusBelowRoot(left.path, status) && SameDirectoryAs(status, left) &&
        (status.stx_mode & 07777) == left.widened) {
      held_.Hold(std::move(left));
    } else {
      passedOver.push_back(std::move(left));
    }
  }
  held_.Settle(passedOver);
}
