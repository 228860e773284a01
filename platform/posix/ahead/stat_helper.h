// Status queries of a directory listing shared between the thread that walks the
// tree and one helper thread, so that on a machine with two cores the queries of
// a large directory run on both. Where each query waits (a network share, a
// FUSE file system, a slow device), more threads join the batch, so that many
// queries are in flight at once. Entries still come out one at a time and in
// listing order; nothing is kept beyond the batch that getdents returned.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "job/filesystem_port.h"
#include "platform/posix/ahead/probes_ahead.h"
#include "platform/posix/thread_role.h"
#include "platform/posix/ahead/worker.h"
#include "platform/posix/entry_status.h"
#include "platform/posix/support.h"
#include "platform/posix/tuning.h"

// One getdents batch: a slot per record, described by whichever thread claims it.
//
// Hand-over: the walk's thread resets the batch, fills its slots' names and
// offers it; the walk, the helper and the joiners then claim slots by nextClaim_
// (no lock), each publishing its slot by `described` (release), which the walk
// reads in Ready (acquire); the walk withdraws the batch (StatHelper::Withdraw,
// under the helper's and each joiner's lock) before it resets, closes or frees
// it. Debug builds check the walk's side.
class StatBatch {
 public:
  // `walk`: the walk's thread, which alone resets, reads and closes the batch.
  explicit StatBatch(ThreadRole::Ref walk) : walk_(walk) {}
  StatBatch(const StatBatch&) = delete;
  StatBatch& operator=(const StatBatch&) = delete;

  struct Slot {
    // The flags beside the name and type that the walk writes, so that the
    // claiming thread's answer and the walk's reading of it touch as few cache
    // lines as they need.
    const char* name = nullptr;  // inside the getdents buffer
    unsigned char type = 0;      // d_type
    std::atomic<bool> described{false};
    bool present = false;        // false when the entry vanished before its query
    // Whether `beside` holds the probe of the entry's namesake beside (when the
    // batch has one), queried after `besideWrites` writes at the destination;
    // `besideIsDirectory` when that namesake is a directory.
    bool besideQueried = false;
    bool besideIsDirectory = false;
    DirEntry entry;
    FileStatus beside;
    std::uint64_t besideWrites = 0;
    PreparedCopy prepared;
  };

  // The open directories a thread queries through: the listed one and the
  // destination directory beside it (-1: none). Each thread has descriptors of
  // its own: queries through one descriptor from two cores would contend for
  // its reference count on every call.
  struct Directories {
    int listed = -1;
    int beside = -1;
  };

  // Prepares `count` slots for records of the listed directory; the caller then
  // fills each slot's name and type. With a directory beside, each entry's
  // namesake there is probed too, in `beside` of `probes`. With
  // `helperOwnDescriptors` the helper queries through descriptors of its own
  // (see HelperDirectories); else through the walker's. A batch is reused only
  // for the same directories.
  void Reset(const Directories& walker, bool helperOwnDescriptors, std::size_t count,
             ProbesAhead* probes = nullptr, const ProbesAhead::Beside* beside = nullptr);
  Slot& At(std::size_t index) { return slots_[index]; }
  std::size_t Count() const { return count_; }

  // Claims the next slot nobody has claimed and describes it through
  // `directories`; false when every slot is claimed already or the batch was
  // withdrawn.
  bool DescribeNext(const Directories& directories);
  // Slot `index` once it is described, describing unclaimed slots up to it here.
  Slot& Ready(std::size_t index);
  // Gives up the copies prepared ahead and not taken; only once the helper
  // left the batch.
  void CloseOpened();

  // Whether the batch's queries wait: judged from what its first few took
  // (see StatHelper), or presumed from the batch before until then; beside a
  // directory the run has just made, from what making it took.
  bool Waiting() const { return waiting_.load(std::memory_order_relaxed); }

 private:
  friend class StatHelper;
  // Counts what the query of one of the first slots took, and judges the
  // batch once enough of them are in.
  void NoteQueryTime(std::chrono::steady_clock::duration took);
  // Whether enough of the first slots were timed to judge the batch.
  bool Judged() const;
  // The directories the helper queries through. Its own descriptors are
  // opened by the helper itself on its first visit, sparing the walk the
  // opens, and kept for the batch's later uses.
  Directories HelperDirectories();

  [[no_unique_address]] const ThreadRole::Ref walk_;
  Directories walker_;
  bool helperOwnDescriptors_ = false;
  UniqueFd helperListed_;
  UniqueFd helperBeside_;
  ProbesAhead* probes_ = nullptr;
  const ProbesAhead::Beside* beside_ = nullptr;
  std::size_t count_ = 0;
  std::size_t capacity_ = 0;
  std::unique_ptr<Slot[]> slots_;
  // Opens the source and a temporary beside for `slot`, within the limit.
  void OpenAhead(const Directories& directories, Slot& slot);
  // Copies the small file of `slot` whole into a temporary beside, within the
  // limit of files opened ahead.
  void CopyAhead(const Directories& directories, Slot& slot);
  // Whether copies ahead into the directory beside (open as `beside`) may be
  // made in a staging directory; asked once per batch.
  bool StagingSuits(int beside);
  // Whether a close in the directory `beside` may report a failed write,
  // asked of the file system once for the batch's directory.
  bool CloseReportsWrites(int beside);
  // Whether its copies keep a stand-in stamp until a flush; asked once per directory.
  bool StampWaitsForFlush(int beside);
  // Gives up `prepared` (its record closes and removes what it holds) and
  // uncounts it.
  void GiveUp(PreparedCopy& prepared);

  // Written by both threads at every claim: on a cache line of its own, so
  // that the fields read at every claim above are not fetched anew each time.
  alignas(64) std::atomic<std::size_t> nextClaim_{0};
  std::atomic<bool> withdrawn_{false};
  int helpersInside_ = 0;  // under the helper's lock
  // Longer than this, a query waits; StatHelper's, set when offered.
  std::chrono::steady_clock::duration waitingQuery_{};
  std::atomic<bool> waiting_{false};
  std::atomic<int> waitingQueries_{0};
  std::atomic<int> quickQueries_{0};
  // Judged by how long its directory beside took to make (see Reset), not
  // by its queries.
  bool judgedByDirectoryMade_ = false;
  bool joinersWoken_ = false;  // the walk's only
};

// The helper thread: describes slots of the batch most recently offered to it.
// Started with the first offer worth sharing; one per file system object.
//
// Joiners: when the first queries of a batch take longer than `waitingQuery`
// each, the file system makes every request wait, and the threads are idle
// while it answers. Then up to tuning::kJoiners more threads (started the first time
// a batch waits) claim slots of the offered batch beside the helper and the
// walk, through the walk's descriptors, so that that many queries are in
// flight. The next batch is presumed to wait like the one before until its own
// first queries are timed. A local disk answers in microseconds and never
// wakes them.
//
// Hand-over: the walk's thread offers and withdraws under the helper's lock
// (offered_), and wakes the joiners under each one's lock; the helper's and the
// joiners' rounds, never on the walk's thread, count themselves in (the
// helper's helpersInside_, a joiner's `inside`) under their own locks, which
// Withdraw waits on. Debug builds check both sides.
class StatHelper {
 public:
  // `walk`: the walk's thread, which alone offers and withdraws.
  // `shareQueries` false: nothing is ever offered, no thread is started, and
  // the walk describes every batch alone. A query taking longer than
  // `waitingQuery` counts as waiting.
  explicit StatHelper(ThreadRole::Ref walk, bool shareQueries = true,
                      std::chrono::microseconds waitingQuery = tuning::kWaitingQuery);
  StatHelper(const StatHelper&) = delete;
  StatHelper& operator=(const StatHelper&) = delete;

  // True when a batch of `count` entries is worth sharing with the helper.
  static bool WorthSharing(std::size_t count);
  // True when the helper should query a batch of `count` entries through
  // descriptors of its own: opening them costs more than the contention over
  // shared ones in a small batch.
  static bool WorthOwnDescriptors(std::size_t count);
  // Lets the helper claim slots of `batch` from now on.
  void Offer(StatBatch& batch);
  // Offers `batch` again when the helper left it for a subdirectory's batch and
  // enough of it is still unclaimed to be worth sharing; wakes the joiners
  // once the batch is found waiting.
  void OfferAgain(StatBatch& batch);
  // Returns once neither the helper nor a joiner touches `batch`, so it may be
  // reused or freed.
  void Withdraw(StatBatch& batch);

 private:
  // A thread that claims slots of the offered batch while its queries wait.
  struct Joiner {
    explicit Joiner(StatHelper& helper);
    // The batch it is in, under its worker's lock.
    StatBatch* inside = nullptr;
    AheadWorker worker;
  };

  // Describes slots of the offered batch until it is done or another is offered.
  void DescribeOffered(AheadWorker::Lock& lock);
  // Returns once a batch is offered or after a short while without one.
  void AwaitOfferAwake();
  // Whether the offered batch is one for the joiners; under a joiner's lock.
  bool JoinersWanted() const;
  // A joiner's round: claims slots of the offered batch while it waits.
  void JoinOffered(Joiner& joiner, AheadWorker::Lock& lock);
  // Starts or wakes every joiner for `batch`; the walk's thread only.
  void WakeJoiners(StatBatch& batch);

  [[no_unique_address]] const ThreadRole::Ref walk_;
  const bool shareQueries_;
  const std::chrono::steady_clock::duration waitingQuery_;
  // Whether the last batch judged was waiting: the next is presumed so.
  bool lastWaiting_ = false;
  std::atomic<StatBatch*> offered_{nullptr};
  AheadWorker worker_;
  // Made the first time a batch waits; ended before the helper.
  std::vector<std::unique_ptr<Joiner>> joiners_;
};
