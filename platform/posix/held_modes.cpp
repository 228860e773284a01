#include "platform/posix/held_modes.h"

#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "platform/posix/tuning.h"

namespace {

constexpr std::string_view kEntryMark = "held ";
// Written over the mark of an entry whose directory has its mode again.
constexpr std::string_view kGoneMark = "gone";

void AppendEntry(std::string& bytes, const HeldDirectory& directory) {
  char header[128];
  const int length = std::snprintf(
      header, sizeof header, "held %o %o %" PRIu64 " %" PRId64 " %" PRIu32,
      static_cast<unsigned>(directory.due), static_cast<unsigned>(directory.widened),
      directory.inode, directory.bornSeconds, directory.bornNanoseconds);
  bytes.append(header, static_cast<std::size_t>(length));
  bytes += '\0';
  bytes += directory.relative;
  bytes += '\0';
}

// Reads one entry's header; false for anything else (a piece of an entry cut
// short or written over).
bool ParseHeader(const std::string& field, HeldDirectory& directory) {
  if (field.compare(0, kEntryMark.size(), kEntryMark) != 0) return false;
  unsigned due = 0;
  unsigned widened = 0;
  std::uint64_t inode = 0;
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  int used = 0;
  if (std::sscanf(field.c_str(), "held %o %o %" SCNu64 " %" SCNd64 " %" SCNu32 "%n", &due,
                  &widened, &inode, &seconds, &nanoseconds, &used) != 5 ||
      static_cast<std::size_t>(used) != field.size() || due > 07777 || widened > 07777) {
    return false;
  }
  directory.due = due;
  directory.widened = widened;
  directory.inode = inode;
  directory.bornSeconds = seconds;
  directory.bornNanoseconds = nanoseconds;
  return true;
}

// The entries of a record's bytes; a field that is not where an entry should
// start is skipped, so that the entries after it still count.
std::vector<HeldDirectory> ParseRecord(const std::string& bytes, const std::string& rootText) {
  std::vector<std::string> fields;
  std::vector<std::size_t> offsets;
  std::size_t start = 0;
  for (std::size_t end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1) {
    fields.emplace_back(bytes, start, end - start);
    offsets.push_back(start);
  }
  std::vector<HeldDirectory> entries;
  for (std::size_t i = 0; i + 1 < fields.size(); ++i) {
    // An entry given its mode is passed over whole, its path with it.
    if (fields[i].compare(0, kGoneMark.size(), kGoneMark) == 0) {
      ++i;
      continue;
    }
    HeldDirectory directory;
    if (!ParseHeader(fields[i], directory)) continue;
    directory.recordOffset = static_cast<std::int64_t>(offsets[i]);
    const std::string& relative = fields[i + 1];
    ++i;
    // Only a plain path below the root: never the root, never a climb.
    if (relative.empty() || relative.front() == '/' || relative.back() == '/' ||
        relative.find("//") != std::string::npos) {
      continue;
    }
    bool plain = true;
    for (std::size_t from = 0; from <= relative.size();) {
      std::size_t to = relative.find('/', from);
      if (to == std::string::npos) to = relative.size();
      const std::string_view name(relative.data() + from, to - from);
      if (name == "." || name == "..") plain = false;
      from = to + 1;
    }
    if (!plain) continue;
    directory.belowRoot = true;
    directory.relative = relative;
    directory.path = rootText + "/" + relative;
    entries.push_back(std::move(directory));
  }
  return entries;
}

std::size_t DepthOf(const HeldDirectory& directory) {
  const std::string& text = directory.belowRoot ? directory.relative : directory.path;
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '/'));
}

// Deepest first: a parent closed to its owner would keep its children out of
// reach. Of equal depth, the one held last goes first.
void DeepestFirst(std::vector<HeldDirectory>& directories) {
  if (directories.size() < 2) return;
  std::reverse(directories.begin(), directories.end());
  std::stable_sort(directories.begin(), directories.end(),
                   [](const HeldDirectory& a, const HeldDirectory& b) {
                     return DepthOf(a) > DepthOf(b);
                   });
}

}  // namespace

std::vector<HeldDirectory> HeldModes::Open(UniqueFd root, const std::string& rootText) {
  root_ = std::move(root);
  rootText_ = rootText;
  record_.Reset();
  if (!root_.Valid()) return {};
  UniqueFd record(openat(root_.Get(), kRecordName, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status {};
  if (!record.Valid() || fstat(record.Get(), &status) != 0 || !S_ISREG(status.st_mode)) return {};
  // Locked by another run: that run is still going and gives its own back.
  // The run that had it may also have removed it between the open and the lock.
  if (!Lock(record.Get(), status) || !StillNamed()) return {};
  std::string bytes;
  char buffer[16384];
  for (;;) {
    const ssize_t got = read(record.Get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  std::vector<HeldDirectory> entries = ParseRecord(bytes, rootText_);
  // Kept, locked, for this run's own entries: what the run takes over stays
  // recorded in it until this run gives it its mode. Settle writes it anew
  // with only those.
  record_ = std::move(record);
  recordEnd_ = static_cast<std::int64_t>(bytes.size());
  goneEntries_ = 0;
  return entries;
}

bool HeldModes::Lock(int record, const struct stat& status) {
  if (flock(record, LOCK_EX | LOCK_NB) != 0) return false;
  recordInode_ = status.st_ino;
  recordDevice_ = status.st_dev;
  return true;
}

bool HeldModes::StillNamed() const {
  struct stat named {};
  return fstatat(root_.Get(), kRecordName, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         named.st_ino == recordInode_ && named.st_dev == recordDevice_;
}

bool HeldModes::CreateRecord() {
  for (int attempt = 0; attempt < 4; ++attempt) {
    UniqueFd record(openat(root_.Get(), kRecordName,
                           O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    struct stat status {};
    if (!record.Valid() || fstat(record.Get(), &status) != 0 || !S_ISREG(status.st_mode)) {
      return false;
    }
    // Another run's, or a file system without locks: nothing is recorded.
    if (!Lock(record.Get(), status)) return false;
    // Removed by the run that had it, between the open and the lock.
    if (!StillNamed()) continue;
    // What is in it already (a run that ended since this one began) stays.
    record_ = std::move(record);
    recordEnd_ = status.st_size;
    goneEntries_ = 0;
    return true;
  }
  return false;
}

bool HeldModes::WriteAt(std::string_view bytes, std::int64_t offset) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t put = pwrite(record_.Get(), bytes.data() + written, bytes.size() - written,
                               static_cast<off_t>(offset + static_cast<std::int64_t>(written)));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    written += static_cast<std::size_t>(put);
  }
  return true;
}

bool HeldModes::Record(HeldDirectory& directory) {
  if (!directory.belowRoot) return true;
  if (!root_.Valid() || recordBroken_) return false;
  if (!record_.Valid() && !CreateRecord()) return false;
  std::string bytes;
  AppendEntry(bytes, directory);
  if (!WriteAt(bytes, recordEnd_)) {
    recordBroken_ = true;
    return false;
  }
  directory.recordOffset = recordEnd_;
  recordEnd_ += static_cast<std::int64_t>(bytes.size());
  return true;
}

void HeldModes::Rewrite() {
  std::string bytes;
  for (HeldDirectory& held : held_) {
    if (!held.belowRoot || held.recordOffset < 0) continue;
    held.recordOffset = static_cast<std::int64_t>(bytes.size());
    AppendEntry(bytes, held);
  }
  // Cut where it ends. Should the run be killed before, what stays after it
  // are entries of directories given their modes already, or pieces of
  // entries, which the next run's checks pass over.
  if (!WriteAt(bytes, 0) || ftruncate(record_.Get(), static_cast<off_t>(bytes.size())) != 0) {
    recordBroken_ = true;
  }
  recordEnd_ = static_cast<std::int64_t>(bytes.size());
  goneEntries_ = 0;
}

void HeldModes::Hold(HeldDirectory directory) { held_.push_back(std::move(directory)); }

std::vector<HeldDirectory> HeldModes::TakeAtOrBelow(std::string_view relative) {
  std::vector<HeldDirectory> taken;
  const auto atOrBelow = [&](const HeldDirectory& held) {
    if (!held.belowRoot) return false;
    if (relative.empty()) return true;
    const std::string_view text(held.relative);
    return text.compare(0, relative.size(), relative) == 0 &&
           (text.size() == relative.size() || text[relative.size()] == '/');
  };
  std::size_t kept = 0;
  for (HeldDirectory& held : held_) {
    if (atOrBelow(held)) {
      taken.push_back(std::move(held));
    } else {
      if (&held_[kept] != &held) held_[kept] = std::move(held);
      ++kept;
    }
  }
  held_.resize(kept);
  DeepestFirst(taken);
  return taken;
}

std::vector<HeldDirectory> HeldModes::TakeAll() {
  std::vector<HeldDirectory> taken = std::move(held_);
  held_.clear();
  DeepestFirst(taken);
  return taken;
}

void HeldModes::Settle(const std::vector<HeldDirectory>& given) {
  if (!record_.Valid()) return;
  if (held_.empty()) {
    // Only while it is still this run's under its name: never another run's.
    if (StillNamed()) unlinkat(root_.Get(), kRecordName, 0);
    record_.Reset();
    return;
  }
  // The record names no directory that no run holds open: each one given its
  // mode has its entry marked gone, and once those far outnumber the ones
  // held, the record is written anew with those alone.
  if (recordBroken_) return;
  for (const HeldDirectory& directory : given) {
    if (directory.recordOffset < 0) continue;
    if (!WriteAt(kGoneMark, directory.recordOffset)) {
      recordBroken_ = true;
      return;
    }
    ++goneEntries_;
  }
  if (goneEntries_ >= tuning::kRewriteHeldRecordFromGone &&
      goneEntries_ > tuning::kRewriteHeldRecordGoneFactor * held_.size()) {
    Rewrite();
  }
}
