#include "platform/posix/surveyed_entries.h"

#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

namespace {

std::uint64_t NameHash(std::string_view name) { return std::hash<std::string_view>()(name); }

// What one kept directory costs besides its entries: its map node.
constexpr std::size_t kDirectoryBytes = 96;

// Every change to an entry of a watched directory, or to the directory itself.
constexpr std::uint32_t kChanges = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                                   IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                   IN_ONLYDIR;

// File systems whose every change passes through this kernel, and whose
// listings give each entry's own inode number.
bool ChangesAreAllSeenHere(int directory) {
  struct statfs status {};
  if (fstatfs(directory, &status) != 0) return false;
  switch (static_cast<unsigned long>(status.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // XFS
    case 0x9123683E:  // Btrfs
    case 0x01021994:  // tmpfs
    case 0xF2F52010:  // F2FS
      return true;
    default:
      return false;
  }
}

}  // namespace

SurveyedEntries::Watched SurveyedEntries::Watch(int directory) {
  Watched watched;
  watched.at = std::chrono::steady_clock::now();
  if (!keep_ || frozen_ || full_.load(std::memory_order_relaxed)) return watched;
  if (!ChangesAreAllSeenHere(directory)) return watched;
  const std::lock_guard<std::mutex> hold(lock_);
  if (watchesFailed_ || watched_ >= tuning::kMostWatchedDirectories) return watched;
  if (!watches_.Valid()) {
    watches_.Reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!watches_.Valid()) {
      watchesFailed_ = true;
      return watched;
    }
  }
  // inotify names what it watches by path; the descriptor's own path is the
  // directory itself, however it was reached.
  const std::string self = "/proc/self/fd/" + std::to_string(directory);
  const int watch = inotify_add_watch(watches_.Get(), self.c_str(), kChanges);
  if (watch < 0) {
    // Out of watches: the rest is queried again.
    if (errno == ENOSPC || errno == ENOMEM) watchesFailed_ = true;
    return watched;
  }
  ++watched_;
  watched.watch = watch;
  return watched;
}

void SurveyedEntries::BeginDirectory(FileIdentity directory, Watched watched) {
  current_ = nullptr;
  if (!Keeping() || full_ || watched.watch < 0 || !directory.Known()) return;
  if (entries_.capacity() == 0) entries_.reserve(tuning::kSurveyedMostBytes / sizeof(Kept));
  // A directory listed twice by the survey (reached again through a link) is
  // kept as it was listed first.
  const auto [place, added] = directories_.try_emplace(
      directory, DirectoryKept{entries_.size(), 0, directory.device, watched});
  if (added) current_ = &place->second;
}

void SurveyedEntries::Add(const DirEntry& entry) {
  if (current_ == nullptr) return;
  const std::size_t bytes =
      (entries_.size() + 1) * sizeof(Kept) + directories_.size() * kDirectoryBytes;
  if (bytes > tuning::kSurveyedMostBytes) {
    full_ = true;
    current_ = nullptr;
    return;
  }
  // A link is kept in its place but never matches: its target may have
  // changed with nothing in the listing to tell (inode 0 is no listed inode).
  // Nor does an entry on another device than its directory's.
  const bool link = (entry.attributes & kAttributeLink) != 0;
  const bool elsewhere = entry.identity.device != current_->device;
  entries_.push_back(Kept{NameHash(entry.name), link || elsewhere ? 0 : entry.identity.inode,
                          entry.size, entry.stamp, entry.attributes});
  ++current_->count;
}

void SurveyedEntries::NoteChanges() {
  if (!watches_.Valid()) return;
  alignas(struct inotify_event) char buffer[tuning::kInotifyReadBytes];
  for (;;) {
    const ssize_t bytes = read(watches_.Get(), buffer, sizeof buffer);
    if (bytes <= 0) {
      // Nothing more has come (EAGAIN); any other failure leaves the
      // events untold, so nothing is trusted.
      if (bytes < 0 && errno != EAGAIN && errno != EINTR) everythingChanged_ = true;
      if (bytes < 0 && errno == EINTR) continue;
      return;
    }
    for (ssize_t offset = 0; offset < bytes;) {
      struct inotify_event event;
      std::memcpy(&event, buffer + offset, sizeof event);
      offset += static_cast<ssize_t>(sizeof event + event.len);
      if ((event.mask & IN_Q_OVERFLOW) != 0) everythingChanged_ = true;
      changed_.insert(event.wd);
    }
  }
}

SurveyedEntries::Directory SurveyedEntries::Find(FileIdentity directory) {
  Directory found;
  if (!frozen_) return found;
  const auto place = directories_.find(directory);
  if (place == directories_.end() || place->second.count == 0) return found;
  const auto sinceWatched = std::chrono::steady_clock::now() - place->second.watched.at;
  if (sinceWatched > tuning::kSurveyedTrustedFor) return found;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    NoteChanges();
    if (everythingChanged_ || changed_.count(place->second.watched.watch) != 0) return found;
  }
  found.first_ = entries_.data() + place->second.first;
  found.count_ = place->second.count;
  found.device_ = place->second.device;
  return found;
}

bool SurveyedEntries::Directory::Reuse(std::size_t index, std::string_view name, ino_t listedInode,
                                       DirEntry& entry) const {
  if (first_ == nullptr) return false;
  const std::uint64_t hash = NameHash(name);
  const auto matches = [&](const Kept& kept) {
    return kept.nameHash == hash && kept.inode == listedInode;
  };
  const Kept* kept = nullptr;
  if (index < count_ && matches(first_[index])) {
    kept = &first_[index];
  } else if (count_ <= tuning::kSurveyedSearchedWhole) {
    for (std::size_t i = 0; i < count_ && kept == nullptr; ++i) {
      if (matches(first_[i])) kept = &first_[i];
    }
  }
  if (kept == nullptr) return false;
  entry.name.assign(name);
  entry.attributes = kept->attributes;
  entry.size = kept->size;
  entry.stamp = kept->stamp;
  entry.identity = {device_, kept->inode};
  return true;
}
