// Status queries of a directory listing shared between the thread that walks the
// tree and a worker of the pool, so that on a machine with two cores the
// queries of a large directory run on both. Where each query waits (a network
// share, a FUSE file system, a slow device), more workers join the batch, so
// that many queries are in flight at once. Entries still come out one at a time
// and in listing order; nothing is kept beyond the batch that getdents returned.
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
#include "platform/posix/ahead/worker_pool.h"
#include "platform/posix/entry_status.h"
#include "platform/posix/thread_role.h"
#include "platform/posix/support.h"
#include "platform/posix/tuning.h"

// One getdents batch: a slot per record, described by whichever thread claims it.
//
// Hand-over: the walk's thread resets the batch, fills its slots' names and
// offers it; the walk and the workers inside it then claim slots by nextClaim_
// (no lock), each publishing its slot by `described` (release), which the walk
// reads in Ready (acquire); the walk withdraws the batch (StatHelper::Withdraw,
// under the pool's lock, waiting until no worker is inside) before it resets,
// closes or frees it. Debug builds check the walk's side.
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
  // `helperOwnDescriptors` the lead worker queries through descriptors of its
  // own (see HelperDirectories); else through the walker's. A batch is reused only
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
  // Gives up the copies prepared ahead and not taken; only once the batch
  // was withdrawn.
  void CloseOpened();

  // Whether the batch's queries wait: judged from what its first few took
  // (waiting_rule.h), or presumed from the batch before until then; beside a
  // directory the run has just made, from what making it took.
  bool Waiting() const { return waiting_.load(std::memory_order_relaxed); }

 private:
  friend class StatHelper;
  // Counts what the query of one of the first slots took, and judges the
  // batch once enough of them are in.
  void NoteQueryTime(std::chrono::steady_clock::duration took);
  // Whether enough of the first slots were timed to judge the batch.
  bool Judged() const;
  // The directories the lead worker queries through. Its own descriptors are
  // opened by the first lead itself, sparing the walk the opens, and kept for
  // the batch's later uses; only one lead is inside at a time.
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

  // Written by every claiming thread at every claim: on a cache line of its
  // own, so that the fields read at every claim above are not fetched anew
  // each time.
  alignas(64) std::atomic<std::size_t> nextClaim_{0};
  std::atomic<bool> withdrawn_{false};
  // Under the pool's lock: the workers inside, and whether the lead is one.
  int inside_ = 0;
  bool leadInside_ = false;
  // Longer than this, a query waits; StatHelper's, set when offered.
  std::chrono::steady_clock::duration waitingQuery_{};
  std::atomic<bool> waiting_{false};
  std::atomic<int> waitingQueries_{0};
  std::atomic<int> quickQueries_{0};
  // Judged by how long its directory beside took to make (see Reset), not
  // by its queries.
  bool judgedByDirectoryMade_ = false;
  // The walk's only: offered since it was last withdrawn (else no worker can
  // be inside), and shared out among the workers as waiting.
  bool offeredSinceWithdrawn_ = false;
  bool sharedOut_ = false;
};

// The batch service of the pool (worker_pool.h): the status queries of the
// batch most recently offered, shared between the walk and the pool's
// workers. One per file system object.
//
// Who claims slots: one worker at a time (the lead, through descriptors of
// its own for a large batch) in a batch of at least tuning::kWorthSharing
// entries, on any disk, so that on a machine with two cores the queries of a
// large directory run on both. Where the first queries of a batch take longer
// than `waitingQuery` each, the file system makes every request wait and the
// threads are idle while it answers: the pool then grows to
// WorkerPool::WorkersFor(kWaiting), and up to that many workers claim slots
// of the batch beside the walk, through the walk's descriptors, so that that
// many queries are in flight. The next batch is presumed to wait like the one
// before until its own first queries are timed. A local disk answers in
// microseconds and never has more than the one worker in a batch.
//
// Priority: the service joins the pool before the tree reader, the filler and
// the releaser, as the walk is waiting for its slots now; its work ends with
// the batch, and the cap above leaves the rest of the pool to the others
// wherever queries do not wait.
//
// Hand-over: the walk's thread offers and withdraws under the pool's lock
// (offered_); a worker, never on the walk's thread, enters the offered batch
// under that lock, counting itself in (the batch's inside_), claims slots
// outside it, and counts itself out under it. Withdraw clears offered_ and
// waits under the lock until no worker is inside: from then on none touches
// the batch. Debug builds check both sides.
class StatHelper {
 public:
  // `pool`: the workers that claim slots, which must outlive the helper.
  // `walk`: the walk's thread, which alone offers and withdraws.
  // `shareQueries` false: nothing is ever offered, the pool is never woken,
  // and the walk describes every batch alone. A query taking longer than
  // `waitingQuery` counts as waiting.
  StatHelper(WorkerPool& pool, ThreadRole::Ref walk, bool shareQueries = true,
             std::chrono::microseconds waitingQuery = tuning::kWaitingQuery);
  StatHelper(const StatHelper&) = delete;
  StatHelper& operator=(const StatHelper&) = delete;
  // Leaves the pool once no worker claims a slot; every batch must have been
  // withdrawn before.
  ~StatHelper();

  // True when a batch of `count` entries is worth sharing with the pool.
  static bool WorthSharing(std::size_t count);
  // True when the lead worker should query a batch of `count` entries through
  // descriptors of its own: opening them costs more than the contention over
  // shared ones in a small batch.
  static bool WorthOwnDescriptors(std::size_t count);
  // Lets the workers claim slots of `batch` from now on.
  void Offer(StatBatch& batch);
  // Offers `batch` again when a subdirectory's batch was offered since and
  // enough of it is still unclaimed to be worth sharing; shares it out among
  // the workers once it is found waiting.
  void OfferAgain(StatBatch& batch);
  // Returns once no worker touches `batch`, so it may be reused or freed.
  void Withdraw(StatBatch& batch);

 private:
  // Whether a worker may enter the offered batch; under the pool's lock.
  bool HasWork() const;
  // A worker's piece: claims slots of the offered batch until none is left,
  // another is offered, or (beside the lead) it is found not to wait.
  void DescribeOffered(WorkerPool::Lock& lock);
  // Grows the pool and wakes workers for the waiting `batch`; under `lock`.
  void ShareOut(StatBatch& batch, const WorkerPool::Lock& lock);

  WorkerPool& pool_;
  [[no_unique_address]] const ThreadRole::Ref walk_;
  const bool shareQueries_;
  const std::chrono::steady_clock::duration waitingQuery_;
  // The most workers in a waiting batch, and the pool's size then.
  const int waitingWorkers_;
  // Whether the last batch judged was waiting: the next is presumed so.
  bool lastWaiting_ = false;
  std::atomic<StatBatch*> offered_{nullptr};
  WorkerPool::ServiceId service_ = 0;
};
