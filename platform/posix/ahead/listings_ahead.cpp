#include "platform/posix/ahead/listings_ahead.h"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "job/directory_skip_rule.h"
#include "platform/posix/ahead/waiting_rule.h"
#include "platform/posix/entry_status.h"
#include "platform/posix/support.h"

namespace {

// The fixed part of a packed entry; the name's bytes follow it.
struct PackedEntry {
  std::uint32_t attributes;
  PackedStamp stamp;
  std::int64_t size;
  std::uint64_t device;
  std::uint64_t inode;
  std::uint32_t nameLength;
};

void Pack(const DirEntry& entry, std::vector<char>& packed) {
  const PackedEntry fixed{entry.attributes,     entry.stamp,
                          entry.size,           entry.identity.device,
                          entry.identity.inode, static_cast<std::uint32_t>(entry.name.size())};
  const std::size_t at = packed.size();
  packed.resize(at + sizeof fixed + entry.name.size());
  std::memcpy(packed.data() + at, &fixed, sizeof fixed);
  std::memcpy(packed.data() + at + sizeof fixed, entry.name.data(), entry.name.size());
}

// Unpacks the entry at `offset` and moves `offset` past it.
void Unpack(const std::vector<char>& packed, std::size_t& offset, DirEntry& entry) {
  PackedEntry fixed;
  std::memcpy(&fixed, packed.data() + offset, sizeof fixed);
  offset += sizeof fixed;
  entry.name.assign(packed.data() + offset, fixed.nameLength);
  offset += fixed.nameLength;
  entry.attributes = fixed.attributes;
  entry.stamp = fixed.stamp;
  entry.size = fixed.size;
  entry.identity = {fixed.device, fixed.inode};
  entry.place = {};
}

}  // namespace

// A listing read ahead, handed out as the live listings are.
class ListingsAhead::ReadListing : public DirectoryListing {
 public:
  explicit ReadListing(Listing listing) : listing_(std::move(listing)) {}
  bool Next(DirEntry& entry) override {
    if (offset_ >= listing_.packed.size()) return false;
    Unpack(listing_.packed, offset_, entry);
    return true;
  }

 private:
  Listing listing_;
  std::size_t offset_ = 0;
};

ListingsAhead::ListingsAhead(std::size_t mostBytes)
    : mostBytes_(mostBytes),
      worker_({[this] { return rootGiven_; },
               [this](AheadWorker::Lock& lock) { ReadGivenRoot(lock); },
               {}}) {}

void ListingsAhead::Start(const std::string& root, FileIdentity skipped) {
  if (worker_.Started() || worker_.Stopping()) return;
  skipped_ = skipped;
  taking_ = true;
  AheadWorker::Lock lock = worker_.Hold();
  root_ = root;
  rootGiven_ = true;
  worker_.Wake(lock);
}

void ListingsAhead::StartBeside(const std::string& root, FileIdentity skipped, UniqueFd destination,
                                std::chrono::microseconds waitingQuery,
                                const SurveyedEntries* surveyed) {
  if (worker_.Started() || worker_.Stopping() || !destination.Valid()) return;
  beside_ = true;
  surveyed_ = surveyed;
  waitingQuery_ = waitingQuery;
  destinationRoot_ = std::move(destination);
  Start(root, skipped);
}

void ListingsAhead::AwaitListing() {
  // The reading is usually a directory ahead or about to finish one: a moment
  // awake spares both threads a sleep and a wake-up.
  constexpr auto kAwake = std::chrono::microseconds(50);
  const auto until = std::chrono::steady_clock::now() + kAwake;
  for (unsigned spins = 1;; ++spins) {
    if (readyCount_.load(std::memory_order_acquire) > 0 ||
        readingEnded_.load(std::memory_order_acquire)) {
      return;
    }
    if (spins % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
    AheadWorker::Relax();
  }
  AheadWorker::Lock lock = worker_.Hold();
  walkWaiting_ = true;
  listingReady_.wait(lock, [&] { return !ready_.empty() || readingEnded_; });
  walkWaiting_ = false;
}

bool ListingsAhead::Take(const std::string& pattern, std::unique_ptr<DirectoryListing>& listing,
                         std::chrono::steady_clock::time_point* readAt) {
  // Only the walk's thread changes taking_.
  if (!taking_) return false;
  // The copy pass's walk waits for the listing being read: it is the one the
  // walk asks for unless the walk went another way, which the listing's path
  // then tells.
  if (beside_) AwaitListing();
  {
    AheadWorker::Lock lock = worker_.Hold();
    if (!ready_.empty() && ready_.front().path == pattern) {
      Listing next = std::move(ready_.front());
      ready_.pop_front();
      readyCount_.store(ready_.size(), std::memory_order_relaxed);
      readyBytes_ -= next.packed.capacity();
      const bool live = next.live;
      if (readAt != nullptr) *readAt = next.readAt;
      if (next.opened && !live) listing = std::make_unique<ReadListing>(std::move(next));
      if (!live) ++taken_;
      // The last listing there will be: the thread is not needed any more.
      const bool last = ready_.empty() && readingEnded_.load(std::memory_order_relaxed);
      lock.unlock();
      if (last) {
        Stop();
      } else {
        // There is room for the next listing now.
        worker_.Notify();
      }
      return !live;
    }
  }
  // The walk has caught up with the reading, or goes elsewhere.
  Stop();
  return false;
}

bool ListingsAhead::NextIsDirectory(const std::string& path) {
  if (!taking_ || !beside_) return false;
  AwaitListing();
  const AheadWorker::Lock lock = worker_.Hold();
  return !ready_.empty() && ready_.front().path == path && ready_.front().opened;
}

void ListingsAhead::Stop() {
  // Called for every directory of the copy pass: nothing to do once stopped.
  if (!taking_ && !worker_.Started()) return;
  taking_ = false;
  worker_.Stop();
  ready_.clear();
  readyCount_.store(0, std::memory_order_relaxed);
  readyBytes_ = 0;
  destinationRoot_.Reset();
}

void ListingsAhead::ReadGivenRoot(AheadWorker::Lock& lock) {
  rootGiven_ = false;
  const std::string root = std::move(root_);
  lock.unlock();
  Read(root);
  lock.lock();
  readingEnded_.store(true, std::memory_order_release);
  if (walkWaiting_) listingReady_.notify_one();
}

void ListingsAhead::Read(const std::string& root) {
  // The root is the first directory of every descent, as it is for the walk.
  struct statx status {};
  PathAt at;
  if (!LocatePath(root, at) ||
      statx(at.Fd(), at.Name(), AT_STATX_DONT_SYNC, STATX_INO, &status) != 0) {
    return;
  }
  std::vector<FileIdentity> ancestors{IdentityOfStatus(status)};
  ReadTree(at.Fd(), at.Name(), root, ancestors, beside_ ? destinationRoot_.Get() : -1);
}

bool ListingsAhead::ReadTree(int parent, const char* name, const std::string& path,
                             std::vector<FileIdentity>& ancestors, int beside) {
  // The directory itself. One the walk could not open either is handed over
  // as such; a root that is a file, or a lack of descriptors or memory here,
  // ends reading ahead, and the walk lists it live.
  const auto readAt = std::chrono::steady_clock::now();
  UniqueFd directory(openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Listing listing{path, directory.Valid(), false, {}, readAt};
  // The copy pass's first listing is its own: the files a first copy puts
  // into the destination root are opened ahead by the live listing.
  listing.live = beside_ && ancestors.size() == 1;
  if (!directory.Valid()) {
    const bool walkFailsToo =
        errno == EACCES || errno == EPERM || errno == ENOENT || errno == ELOOP;
    return walkFailsToo && Publish(std::move(listing), unvisited_ == 0);
  }
  // Its entries, handed over, then everything below it, subdirectory by
  // subdirectory.
  std::vector<DirEntry> subdirectories;
  std::size_t subdirectoryBytes = 0;
  if (!ReadEntries(directory.Get(), ancestors, listing, subdirectories, subdirectoryBytes) ||
      !Publish(std::move(listing), subdirectories.empty() && unvisited_ == 0)) {
    return false;
  }
  pendingNameBytes_ += subdirectoryBytes;
  unvisited_ += subdirectories.size();
  for (const DirEntry& subdirectory : subdirectories) {
    // For the copy pass, only where the destination has the directory already:
    // a look that never passes through a link.
    UniqueFd besideSubdirectory;
    if (beside >= 0) {
      const auto started = std::chrono::steady_clock::now();
      besideSubdirectory.Reset(
          openat(beside, subdirectory.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!besideSubdirectory.Valid()) return false;
      // A destination that makes each request wait is probed by many threads
      // at once in the live listings; two such opens in a row end reading.
      waitingOpens_ =
          std::chrono::steady_clock::now() - started > waitingQuery_ ? waitingOpens_ + 1 : 0;
      if (waitingOpens_ >= 2) return false;
    }
    --unvisited_;
    ancestors.push_back(subdirectory.identity);
    const bool goOn =
        ReadTree(directory.Get(), subdirectory.name.c_str(), path + kSeparator + subdirectory.name,
                 ancestors, besideSubdirectory.Get());
    ancestors.pop_back();
    if (!goOn) return false;
  }
  pendingNameBytes_ -= subdirectoryBytes;
  return true;
}

bool ListingsAhead::ReadEntries(int directory, const std::vector<FileIdentity>& ancestors,
                                Listing& listing, std::vector<DirEntry>& subdirectories,
                                std::size_t& subdirectoryBytes) {
  const auto add = [&](const DirEntry& entry) {
    if (!listing.live) Pack(entry, listing.packed);
    if (beside_ && listing.packed.size() > kLiveFromBytes) {
      listing.live = true;
      std::vector<char>().swap(listing.packed);
    }
    if ((entry.attributes & kAttributeDirectory) == 0 ||
        MustSkipDirectory(entry, skipped_, ancestors)) {
      return;
    }
    subdirectories.push_back(entry);
    subdirectoryBytes += sizeof(DirEntry) + entry.name.size();
  };
  // For the copy pass, a source whose queries wait is left to the live
  // listings, which have many in flight at once (waiting_rule.h).
  int timed = 0;
  int waiting = 0;
  const auto describe = [&](const char* name, unsigned char type, DirEntry& entry) {
    if (!beside_ || timed >= kTimedQueries) {
      return DescribeEntry(directory, name, name, type, entry);
    }
    const auto started = std::chrono::steady_clock::now();
    const bool present = DescribeEntry(directory, name, name, type, entry);
    ++timed;
    if (std::chrono::steady_clock::now() - started > waitingQuery_) ++waiting;
    return present;
  };
  // "." and ".." first, then the rest in the order getdents gives. What the
  // survey described of this directory's entries moments ago serves again.
  DirEntry entry;
  SurveyedEntries::Directory surveyed;
  for (const char* self : {".", ".."}) {
    if (!describe(self, DT_DIR, entry)) continue;
    if (surveyed_ != nullptr && self[1] == '\0') surveyed = surveyed_->Find(entry.identity);
    add(entry);
  }
  std::size_t index = 0;
  const std::unique_ptr<char[]> buffer(new char[kListingBufferBytes]);
  for (;;) {
    const ssize_t bytes = ReadRecords(directory, buffer.get());
    // A listing that breaks off is read again when the walk asks for it.
    if (bytes < 0) return false;
    if (bytes == 0) return waiting < kWaitingQueries;
    const bool goOn = ForEachRecord(buffer.get(), bytes, [&](const struct dirent64& record) {
      if (worker_.Stopping()) return false;
      // Of a listing left to the walk, only what may be a directory is looked at.
      const bool directoryOrLink =
          record.d_type == DT_DIR || record.d_type == DT_LNK || record.d_type == DT_UNKNOWN;
      const std::size_t at = index++;
      if (listing.live && !directoryOrLink) return true;
      if (surveyed.Reuse(at, record.d_name, record.d_ino, entry) ||
          describe(record.d_name, record.d_type, entry)) {
        add(entry);
      }
      if (waiting >= kWaitingQueries) return false;
      return listing.packed.capacity() + pendingNameBytes_ + subdirectoryBytes <= mostBytes_;
    });
    if (!goOn) return false;
  }
}

bool ListingsAhead::Publish(Listing listing, bool last) {
  AheadWorker::Lock lock = worker_.Hold();
  const bool room = worker_.AwaitWake(lock, [&] {
    return readyBytes_ + listing.packed.capacity() + pendingNameBytes_ <= mostBytes_;
  });
  if (!room) return false;
  readyBytes_ += listing.packed.capacity();
  ready_.push_back(std::move(listing));
  // Told with the last listing, so that the walk taking it can end the thread.
  if (last) readingEnded_.store(true, std::memory_order_release);
  readyCount_.store(ready_.size(), std::memory_order_release);
  if (walkWaiting_) listingReady_.notify_one();
  return true;
}
