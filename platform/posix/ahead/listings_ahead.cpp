#include "platform/posix/ahead/listings_ahead.h"

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "platform/posix/ahead/packed_listing.h"
#include "platform/posix/support.h"

ListingsAhead::ListingsAhead(ThreadRole::Ref walk)
    : walk_(walk),
      worker_({[this] { return rootGiven_; },
               [this](AheadWorker::Lock& lock) { ReadGivenRoot(lock); },
               {}}) {}

void ListingsAhead::Start(const std::string& root, FileIdentity skipped, UniqueFd destination,
                          std::chrono::microseconds waitingQuery, SurveyedEntries* surveyed) {
  AssertOn(walk_, "ListingsAhead::Start");
  if (worker_.Started() || worker_.Stopping() || !destination.Valid()) return;
  surveyed_ = surveyed;
  waitingQuery_ = waitingQuery;
  destinationRoot_ = std::move(destination);
  skipped_ = skipped;
  taking_ = true;
  AheadWorker::Lock lock = worker_.Hold();
  root_ = root;
  rootGiven_ = true;
  worker_.Wake(lock);
}

void ListingsAhead::AwaitListing() {
  // The reading is usually a directory ahead or about to finish one: a moment
  // awake spares both threads a sleep and a wake-up.
  const auto until = std::chrono::steady_clock::now() + tuning::kListingsAheadAwake;
  for (unsigned spins = 1;; ++spins) {
    if (readyCount_.load(std::memory_order_acquire) > 0 ||
        readingEnded_.load(std::memory_order_acquire)) {
      return;
    }
    if (spins % tuning::kSpinsPerClockRead == 0 && std::chrono::steady_clock::now() >= until) {
      break;
    }
    AheadWorker::Relax();
  }
  AheadWorker::Lock lock = worker_.Hold();
  walkWaiting_ = true;
  listingReady_.wait(lock, [&] { return !ready_.empty() || readingEnded_; });
  walkWaiting_ = false;
}

bool ListingsAhead::Take(const std::string& pattern, std::unique_ptr<DirectoryListing>& listing,
                         int& openError) {
  AssertOn(walk_, "ListingsAhead::Take");
  // Only the walk's thread changes taking_.
  if (!taking_) return false;
  // The walk waits for the listing being read: it is the one the walk asks
  // for unless the walk went another way, which the listing's path then tells.
  AwaitListing();
  {
    AheadWorker::Lock lock = worker_.Hold();
    if (!ready_.empty() && ready_.front().path == pattern) {
      Listing next = std::move(ready_.front());
      ready_.pop_front();
      readyCount_.store(ready_.size(), std::memory_order_relaxed);
      readyBytes_ -= next.packed.capacity();
      const bool live = next.live;
      if (next.opened && !live) listing = std::make_unique<PackedListing>(std::move(next.packed));
      openError = next.openError;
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
  AssertNotOn(walk_, "ListingsAhead::ReadGivenRoot");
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
  ReadTree(at.Fd(), at.Name(), root, ancestors, destinationRoot_.Get());
}

bool ListingsAhead::ReadTree(int parent, const char* name, const std::string& path,
                             std::vector<FileIdentity>& ancestors, int beside) {
  // The directory itself. One the walk could not open either is handed over
  // as such; a root that is a file, or a lack of descriptors or memory here,
  // ends reading ahead, and the walk lists it live.
  UniqueFd directory(openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Listing listing{path, directory.Valid(), directory.Valid() ? 0 : errno, false, {}};
  // The copy pass's first listing is its own: the files a first copy puts
  // into the destination root are opened ahead by the live listing.
  listing.live = ancestors.size() == 1;
  if (!directory.Valid()) {
    return WalkCannotOpenEither(errno) && Publish(std::move(listing), unvisited_ == 0);
  }
  // Its entries, handed over, then everything below it, subdirectory by
  // subdirectory.
  std::vector<DirEntry> subdirectories;
  std::size_t subdirectoryBytes = 0;
  EntryReading reading;
  reading.skipped = skipped_;
  reading.ancestors = &ancestors;
  reading.surveyed = surveyed_;
  reading.waitingQuery = waitingQuery_;
  reading.liveFromBytes = tuning::kListingsAheadLiveFromBytes;
  reading.goOn = [&](std::size_t packedBytes, std::size_t subdirectoryBytes) {
    return !worker_.Stopping() &&
           packedBytes + pendingNameBytes_ + subdirectoryBytes <= tuning::kListingsAheadMostBytes;
  };
  if (ReadEntries(directory.Get(), reading, listing.packed, listing.live, subdirectories,
                  subdirectoryBytes) != EntriesRead::kWhole ||
      !Publish(std::move(listing), subdirectories.empty() && unvisited_ == 0)) {
    return false;
  }
  pendingNameBytes_ += subdirectoryBytes;
  unvisited_ += subdirectories.size();
  for (const DirEntry& subdirectory : subdirectories) {
    // Only where the destination has the directory already: a look that
    // never passes through a link.
    const auto started = std::chrono::steady_clock::now();
    const UniqueFd besideSubdirectory(
        openat(beside, subdirectory.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!besideSubdirectory.Valid()) return false;
    // A destination that makes each request wait is probed by many threads
    // at once in the live listings; a few such opens in a row end reading.
    waitingOpens_ =
        std::chrono::steady_clock::now() - started > waitingQuery_ ? waitingOpens_ + 1 : 0;
    if (waitingOpens_ >= tuning::kListingsAheadWaitingOpens) return false;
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

bool ListingsAhead::Publish(Listing listing, bool last) {
  AssertNotOn(walk_, "ListingsAhead::Publish");
  AheadWorker::Lock lock = worker_.Hold();
  const bool room = worker_.AwaitWake(lock, [&] {
    return readyBytes_ + listing.packed.capacity() + pendingNameBytes_ <=
           tuning::kListingsAheadMostBytes;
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
