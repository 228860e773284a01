// Replaced files' old versions, and the files of copies put in place, let go
// of on a thread of their own.
//
// A rename over an existing file frees the old version's blocks and inode inside
// the rename itself when nothing else holds it; on ext4 that costs several times
// the rest of a small file's copy. The copy holds the old version open across the
// rename instead and hands the descriptor here: the freeing then happens when a
// second thread closes it, while the walk goes on. A copy's source and the copy
// itself, once in place, are closed here too (on a network share a close waits
// for the server).
//
// Hand-over: the walk's thread adds descriptors to waiting_ under the worker's
// lock; the releasing thread, never the walk's, swaps them out under it and
// closes them outside it. Debug builds check both sides.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/posix/thread_role.h"
#include "platform/posix/ahead/worker.h"
#include "platform/posix/support.h"
#include "platform/posix/tuning.h"

class OldVersionReleaser {
 public:
  // `releaseAhead` false closes every old version at once, on the caller's
  // thread. `walk`: the walk's thread, which alone hands descriptors over.
  OldVersionReleaser(ThreadRole::Ref walk, bool releaseAhead);
  OldVersionReleaser(const OldVersionReleaser&) = delete;
  OldVersionReleaser& operator=(const OldVersionReleaser&) = delete;
  // Closes whatever still waits before it returns.
  ~OldVersionReleaser();

  // Takes `old`, a replaced file of `bytes` bytes that was held open across the
  // rename. Closed at once when it is large or too many wait (few, and only
  // small ones, wait: see tuning.h); the thread is woken once a few wait, and
  // by ReleaseWaiting.
  void Release(UniqueFd old, std::int64_t bytes);
  // Wakes the thread to close whatever waits, without waiting for it: called
  // as a listing closes, so that no file waits long after the walk has left
  // its directory.
  void ReleaseWaiting();

 private:
  // Closes what waits, outside the lock.
  void CloseWaiting(AheadWorker::Lock& lock);

  [[no_unique_address]] const ThreadRole::Ref walk_;
  const bool releaseAhead_;
  std::vector<int> waiting_;  // under the worker's lock
  std::vector<int> closing_;  // the worker's own
  AheadWorker worker_;
};
