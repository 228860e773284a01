// Large files filled ahead, a step at a time, by the pool's workers
// (worker_pool.h).
//
// Copying a large file is bound by one core moving its pages; a second file can
// be moved at the same time by a second core. While the walk copies a large file
// that the destination lacks, the next such file of the same listing, already
// opened ahead with its unnamed temporary, is handed here and its content copied
// into the temporary. The walk takes the file back before its own copy, which
// goes on from where the filling got to and does every check and the putting in
// place itself: what is filled here is never seen under any name until then.
//
// Hand-over: the walk's thread hands a PreparedCopy over (Fill) and takes it
// back (TakeBack, GiveBackSpace) under the pool's lock. One worker at a time,
// never the walk's thread, does one step of the file it took as current_,
// outside the lock (stepping_ names that file); each step is a piece of its
// own, so that the pool's other services get a worker between two steps. To
// take back a file a step of which runs, the walk asks for the filling to stop
// after that step and waits it out; the worker then lets go of the file and
// begins no other step of it. Debug builds check both sides.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/posix/ahead/probes_ahead.h"
#include "platform/posix/ahead/worker_pool.h"
#include "platform/posix/thread_role.h"

class AheadFiller {
 public:
  // Files of at least `worthFilling` bytes are filled ahead, in steps of a
  // part of that (at most tuning::kFillAheadLargestStep), so that taking one
  // back waits for one step at most. `walk`: the walk's thread, which alone
  // hands files over and takes them back.
  AheadFiller(WorkerPool& pool, ThreadRole::Ref walk, std::int64_t worthFilling);
  AheadFiller(const AheadFiller&) = delete;
  AheadFiller& operator=(const AheadFiller&) = delete;
  // Returns once no step runs, within one step: a file not taken back is
  // left as far as it was filled, and touched no more.
  ~AheadFiller();

  // Whether `prepared` holds a file large enough to be filled ahead and without
  // holes (the walk keeps those of a sparse one), and filling has not been
  // given up.
  bool WorthFilling(const PreparedCopy& prepared) const;
  // Starts filling `prepared` once the files handed before are done with.
  void Fill(PreparedCopy& prepared);
  // Whether any file was ever handed over; until then there is nothing to
  // take back. Only the walk hands files over, so only it may ask.
  bool Started() const {
    AssertOn(walk_, "AheadFiller::Started");
    return handedOver_;
  }
  // Returns once nothing here touches `prepared` any more; its `filled` bytes at
  // the start of the temporary then hold the source's, and the copy goes on
  // from there.
  void TakeBack(PreparedCopy& prepared);
  // The destination ran out of space: empties every temporary filled ahead and
  // not yet taken back, and fills nothing more, so that the files come out as
  // if copied one after the other. True when that freed anything, so that the
  // failed step is worth trying again.
  bool GiveBackSpace();

  // Bytes filled ahead so far.
  std::int64_t FilledBytes() const { return filledBytes_.load(std::memory_order_relaxed); }

 private:
  // A worker's piece: one step of the current file, or of the next one handed
  // over, outside the lock.
  void FillOneStep(WorkerPool::Lock& lock);
  // One step of filling `prepared`; false once it is whole or the step failed
  // (the walk's own copy then meets the failure and reports it).
  bool Step(PreparedCopy& prepared);
  // Ends the filling of current_ under `lock`: a step of it running is
  // waited out, and none begins any more.
  void StopCurrent(WorkerPool::Lock& lock);

  WorkerPool& pool_;
  [[no_unique_address]] const ThreadRole::Ref walk_;
  const std::int64_t worthFilling_;
  const std::int64_t stepBytes_;
  bool handedOver_ = false;  // the walk's only
  // Under the pool's lock: handed over and not started; filled partly or
  // wholly and not taken back; the one being filled, the one a step runs on
  // now, and whether the walk asked for the filling to stop after that step.
  std::vector<PreparedCopy*> waiting_;
  std::vector<PreparedCopy*> holding_;
  PreparedCopy* current_ = nullptr;
  PreparedCopy* stepping_ = nullptr;
  bool stopAfterStep_ = false;
  std::atomic<bool> givenUp_{false};
  std::atomic<std::int64_t> filledBytes_{0};
  WorkerPool::ServiceId service_ = 0;
};
