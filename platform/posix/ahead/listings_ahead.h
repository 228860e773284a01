// The copy pass's listings of the source tree read ahead on a thread of their
// own, while the walk probes the destination for the listing before, for a
// walk that asks for them in depth-first order: a directory, then each of its
// subdirectories in listing order, each with everything below it.
//
// Each listing is handed out once, as it was when it was read. The first time
// the walk asks for something other than the next listing read (another
// order), reading ahead ends and what was read is dropped: from then on every
// listing is read when it is asked for. The reading stays at most a small
// window ahead, so that entries do not grow old in the queue and memory does
// not grow with the tree, and the walk waits for the listing being read
// rather than reading it itself: a walk that only judges entries catches up
// with the reading at nearly every directory. Listings are read only while
// the destination has each directory already (an unchanged or nearly
// unchanged mirror): where it lacks one, the copy pass makes and fills it,
// which the live listings' work ahead serves better, and reading ahead ends.
//
// Hand-over: the walk's thread starts the reading and takes each listing; the
// reading thread, never the walk's, publishes listings into ready_ under the
// worker's lock, and the walk takes them off it under the same lock. Debug
// builds check both sides.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "job/filesystem_port.h"
#include "platform/posix/ahead/thread_role.h"
#include "platform/posix/ahead/worker.h"
#include "platform/posix/support.h"
#include "platform/posix/surveyed_entries.h"
#include "platform/posix/tuning.h"

class ListingsAhead {
 public:
  // Entries read and not yet handed out, and the names of subdirectories
  // still to be read, take at most tuning::kListingsAheadMostBytes together;
  // a listing that packs to more than tuning::kListingsAheadLiveFromBytes is
  // left to the walk. `walk`: the walk's thread, which alone starts and takes.
  explicit ListingsAhead(ThreadRole::Ref walk);
  ListingsAhead(const ListingsAhead&) = delete;
  ListingsAhead& operator=(const ListingsAhead&) = delete;
  ~ListingsAhead() { Stop(); }

  // Starts reading the tree at `root` as the walk will list it ("." and ".."
  // first, links to directories followed, no directory entered twice on one
  // descent, and never the directory `skipped`, when known) for a copy pass
  // into the open directory `destination` (taken over). Reading ends before
  // the first directory whose namesake in the destination is not a directory
  // reached without a link, and where the source's queries or the
  // destination's opens take longer than `waitingQuery`: the live listings
  // serve a file system that waits with many requests at once. An entry
  // `surveyed` holds is taken from there instead of being queried again.
  // Only once.
  void Start(const std::string& root, FileIdentity skipped, UniqueFd destination,
             std::chrono::microseconds waitingQuery, SurveyedEntries* surveyed);

  // True when `pattern` is the next listing read: `listing` then holds it, or
  // null when the directory could not be opened, with `openError` the reason.
  // False otherwise; reading
  // ahead has then ended, unless the next listing read is `pattern`'s and left
  // to the walk (a large one).
  bool Take(const std::string& pattern, std::unique_ptr<DirectoryListing>& listing,
            int& openError);

  // Ends reading ahead and drops whatever was read: the walk's, or the
  // owner's as it ends.
  void Stop();

  // How many listings were handed out by Take.
  std::size_t TakenCount() const { return taken_; }
  // True once the reading thread has read all it will.
  bool ReadingEnded() const { return readingEnded_; }

 private:
  // One directory's listing: its path as the walk names it and its entries,
  // packed one after the other (see Pack).
  struct Listing {
    std::string path;
    bool opened = false;
    int openError = 0;  // why it could not be opened
    // A large directory: left to the walk's own listing, whose queries are shared with a second
    // core anyway; only its subdirectories were read, to go on below it.
    bool live = false;
    std::vector<char> packed;
  };
  // Reads the tree whose root was given to Start, outside the lock.
  void ReadGivenRoot(AheadWorker::Lock& lock);
  void Read(const std::string& root);
  // Reads `name` in `parent` (named `path` by the walk) and everything below
  // it; `beside` is its namesake's directory in the destination. False once
  // reading must end.
  bool ReadTree(int parent, const char* name, const std::string& path,
                std::vector<FileIdentity>& ancestors, int beside);
  // Returns once a listing is ready or reading has ended, awake for a moment first.
  void AwaitListing();
  // Waits until there is room for `listing` and queues it, `last` when no
  // other will follow; false when reading ends.
  bool Publish(Listing listing, bool last);

  [[no_unique_address]] const ThreadRole::Ref walk_;
  // Set before the reading starts.
  UniqueFd destinationRoot_;
  std::chrono::steady_clock::duration waitingQuery_{};
  SurveyedEntries* surveyed_ = nullptr;
  // Destination opens in a row, on the reading thread, that took longer than that.
  int waitingOpens_ = 0;
  // Under the worker's lock: the root to read, once given; the listings read.
  std::string root_;
  bool rootGiven_ = false;
  std::deque<Listing> ready_;
  std::size_t readyBytes_ = 0;
  bool taking_ = false;  // listings may still be handed out; set on the walk's thread only
  FileIdentity skipped_;
  // Bytes of subdirectory names the reading thread holds for later.
  std::size_t pendingNameBytes_ = 0;
  // Subdirectories found and not yet entered, on the reading thread.
  std::size_t unvisited_ = 0;
  std::size_t taken_ = 0;
  std::atomic<bool> readingEnded_{false};
  // Listings in ready_, for the walk's look before it takes the lock.
  std::atomic<std::size_t> readyCount_{0};
  // Whether the walk sleeps until a listing is ready (under the lock), and its wake.
  bool walkWaiting_ = false;
  std::condition_variable listingReady_;
  AheadWorker worker_;
};
