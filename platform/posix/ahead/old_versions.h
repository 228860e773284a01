// Replaced files' old versions, and the files of copies put in place, let go
// of by the pool's workers (worker_pool.h).
//
// A rename over an existing file frees the old version's blocks and inode inside
// the rename itself when nothing else holds it; on ext4 that costs several times
// the rest of a small file's copy. The copy holds the old version open across the
// rename instead and hands the descriptor here: the freeing then happens when a
// worker closes it, while the walk goes on. A copy's source and the copy
// itself, once in place, are closed here too (on a network share a close waits
// for the server).
//
// Hand-over: the walk's thread gathers descriptors in pending_, its own, and
// moves them to waiting_ under the pool's lock a few at a time (so that the
// walk takes the lock the workers share once per few files); a worker, never
// the walk's thread, swaps them out under it and closes them outside it, so
// it closes only what it was handed. What still waits when the releaser ends
// is closed then, once no worker closes anything. Debug builds check both
// sides.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/posix/ahead/worker_pool.h"
#include "platform/posix/support.h"
#include "platform/posix/thread_role.h"
#include "platform/posix/tuning.h"

class OldVersionReleaser {
 public:
  // `releaseAhead` false closes every old version at once, on the caller's
  // thread, and never wakes the pool. `walk`: the walk's thread, which alone
  // hands descriptors over.
  OldVersionReleaser(WorkerPool& pool, ThreadRole::Ref walk, bool releaseAhead);
  OldVersionReleaser(const OldVersionReleaser&) = delete;
  OldVersionReleaser& operator=(const OldVersionReleaser&) = delete;
  // Closes whatever still waits before it returns.
  ~OldVersionReleaser();

  // Takes `old`, a replaced file of `bytes` bytes that was held open across the
  // rename. Closed at once when it is large or too many wait (few, and only
  // small ones, wait: see tuning.h); handed to the workers, and one woken,
  // once a few wait, and by ReleaseWaiting.
  void Release(UniqueFd old, std::int64_t bytes);
  // Hands over and wakes a worker to close whatever waits, without waiting
  // for it: called
  // as a listing closes, so that no file waits long after the walk has left
  // its directory.
  void ReleaseWaiting();

 private:
  // A worker's piece: closes what waits, outside the lock.
  void CloseWaiting(WorkerPool::Lock& lock);
  // Moves what is pending to the workers and wakes one; what does not fit
  // within the bound is closed here.
  void HandOver();

  WorkerPool& pool_;
  [[no_unique_address]] const ThreadRole::Ref walk_;
  const bool releaseAhead_;
  std::vector<int> pending_;  // the walk's own
  std::vector<int> waiting_;  // under the pool's lock
  WorkerPool::ServiceId service_ = 0;
};
