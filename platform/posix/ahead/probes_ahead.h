// What the copy pass's listing did ahead for each entry, handed to the call
// about that entry: the namesake's status at the destination, and the copy
// prepared for it.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "job/filesystem_port.h"
#include "platform/posix/ahead/prepared_copy.h"
#include "platform/posix/ahead/staging_directories.h"
#include "platform/posix/thread_role.h"
#include "platform/posix/support.h"

// What a thread that copies small files ahead needs to know of the run (see
// copies_ahead.h).
struct CopyAheadRules {
  // Files up to this size are copied whole ahead where the destination's
  // requests wait; -1: none.
  std::int64_t largestFile = -1;
  // The process's file creation mask.
  mode_t umask = 022;
  // Whether the run gives its copies their sources' owners.
  bool mayChangeOwners = false;
  // The run's own user and group, which a file it makes belongs to.
  uid_t user = 0;
  gid_t group = 0;
};

// Destination statuses queried ahead by the copy pass's listing, handed to the
// probe or directory test that names the listed entry's place (its listing and
// index, see ListingPlace), and the copy prepared ahead, handed to the copy that
// names it. Only the entry the listing gave last is posted; each piece is used
// at most once. A file found there is trusted only when nothing was written in
// its directory after the query: a copy into a directory of a file system that
// ignores case can change what a later name finds there.
//
// Hand-over: the walk's thread alone enters, leaves, notes writes, posts,
// withdraws and takes, without a lock (the thread that described an entry let
// go of its slot before the walk read it, StatBatch::Ready); the threads that
// describe entries read only the write counts, the rules set before any listing
// opens, and the atomic counts of opened and unnamed files. Debug builds check
// the walk's side.
class ProbesAhead {
 public:
  // `walk`: the walk's thread, which alone posts and takes.
  explicit ProbesAhead(ThreadRole::Ref walk) : walk_(walk) {}
  ProbesAhead(const ProbesAhead&) = delete;
  ProbesAhead& operator=(const ProbesAhead&) = delete;

  // A destination directory whose files are probed ahead, and the writes
  // made in it. Directories are entered as their listings open and left as
  // they close, innermost last.
  // `madeEmpty`: the run made the directory just before its listing opened,
  // so it holds only what the run puts there, and nothing is asked of it;
  // `madeWaiting`: making it took as long as a request that waits.
  struct Beside {
    Beside(const std::string& text, bool madeEmpty, bool madeWaiting)
        : text(text), madeEmpty(madeEmpty), madeWaiting(madeWaiting) {}
    const std::string& text;
    const bool madeEmpty;
    const bool madeWaiting;
    std::atomic<std::uint64_t> writes{0};
    // Whether copies ahead into it may be made in a staging directory, and
    // whether a close there may report a failed write, and whether copies
    // there keep a stand-in stamp until a flush: -1 until the first
    // copy ahead asks.
    mutable std::atomic<signed char> stagingSuits{-1};
    mutable std::atomic<signed char> closeReportsWrites{-1};
    mutable std::atomic<signed char> stampWaitsForFlush{-1};
  };
  void Enter(Beside& beside) {
    AssertOn(walk_, "ProbesAhead::Enter");
    entered_.push_back(&beside);
  }
  void Leave(Beside& beside) {
    AssertOn(walk_, "ProbesAhead::Leave");
    EraseLast(entered_, &beside);
  }

  // Counts a change at `path`, once it is complete: in the entered directory
  // that holds it, or in every directory when none does.
  void NoteWrite(const std::string& path);
  // Notes a change at `path` when it goes out of scope, after the change is complete.
  struct WriteScope {
    ProbesAhead& probes;
    const std::string& path;
    ~WriteScope() { probes.NoteWrite(path); }
  };
  // The writes that count for statuses queried in `beside`; read before a query.
  std::uint64_t Writes(const Beside& beside) const {
    return beside.writes.load(std::memory_order_acquire) +
           writesElsewhere_.load(std::memory_order_acquire);
  }

  // The writes made in no entered directory, which count for every status;
  // read before a query made ahead of the listing's directory being entered.
  std::uint64_t WritesElsewhere() const {
    return writesElsewhere_.load(std::memory_order_acquire);
  }

  // Offers `status` of the namesake in `beside` of the entry at `place`
  // (`isDirectory`: a directory), queried after `writes` changes, to the probe
  // or directory test of that place, and `prepared` (or null), the copy
  // prepared ahead of that entry there, to its copy. `prepared` must stay until
  // Withdraw.
  void Post(const Beside& beside, const ListingPlace& place, const FileStatus& status,
            bool isDirectory, std::uint64_t writes, PreparedCopy* prepared);
  void Withdraw() {
    AssertOn(walk_, "ProbesAhead::Withdraw");
    posted_ = false;
    preparedPosted_ = false;
  }
  // The posted status when `place` is the posted entry's and it is still current.
  bool Take(const ListingPlace& place, FileStatus& status);
  // True when `place` is the posted entry's, its namesake was found a
  // directory, and nothing was written beside since. A name found otherwise is
  // asked again: a directory made there meanwhile must not be made once more.
  bool TakeDirectory(const ListingPlace& place);
  // The copy prepared ahead of the entry at `place`, when it is the posted
  // one; the caller moves it out of its batch.
  PreparedCopy* TakePrepared(const ListingPlace& place);

  // Counts a file about to be opened ahead; false when enough are open
  // already. Every listing level of a deep walk holds its own, and the walk
  // itself must never run short of descriptors.
  bool ReserveOpening();
  // Uncounts one, once its descriptors are closed or taken by a copy.
  void ReleaseOpening() { opening_.fetch_sub(1, std::memory_order_relaxed); }

  // Whether unnamed temporaries may be made ahead: false once the destination
  // file system refused one (the copy then finds its own way).
  bool UnnamedAllowed() const { return unnamedAllowed_.load(std::memory_order_relaxed); }
  void RefuseUnnamed() { unnamedAllowed_.store(false, std::memory_order_relaxed); }
  void AllowUnnamed(bool allowed) { unnamedAllowed_.store(allowed, std::memory_order_relaxed); }

  // Set before any listing is opened; read by every thread that copies ahead.
  void SetCopyAheadRules(const CopyAheadRules& rules) { copyRules_ = rules; }
  const CopyAheadRules& CopyRules() const { return copyRules_; }
  // Where named temporaries copied ahead may be made away from their
  // directories; null: beside them. Set before any listing is opened.
  void SetStaging(StagingDirectories* staging) { staging_ = staging; }
  StagingDirectories* Staging() const { return staging_; }

 private:
  // True when `place` names the posted entry; an empty place never does.
  bool IsPosted(const ListingPlace& place) const {
    return place.listing != nullptr && place == place_;
  }

  [[no_unique_address]] const ThreadRole::Ref walk_;
  std::vector<Beside*> entered_;
  // Writes in no entered directory; they count for all.
  std::atomic<std::uint64_t> writesElsewhere_{0};
  std::atomic<bool> unnamedAllowed_{true};
  std::atomic<int> opening_{0};
  CopyAheadRules copyRules_;
  StagingDirectories* staging_ = nullptr;
  // What the walk posts for every entry, on a cache line of its own: the
  // helper reads the fields above for every entry it describes.
  alignas(64) bool posted_ = false;
  bool preparedPosted_ = false;
  const Beside* beside_ = nullptr;
  ListingPlace place_;
  FileStatus status_;
  bool postedDirectory_ = false;
  std::uint64_t postedWrites_ = 0;
  PreparedCopy* prepared_ = nullptr;
};
