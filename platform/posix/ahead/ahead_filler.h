// Large files filled ahead, on a thread of their own.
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
// back (TakeBack, GiveBackSpace) under the worker's lock; the filling thread,
// never the walk's, touches only the copy it took as current_, outside the
// lock, and the walk waits out that round before it takes that one back.
// Debug builds check both sides.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/posix/ahead/probes_ahead.h"
#include "platform/posix/thread_role.h"
#include "platform/posix/ahead/worker.h"

class AheadFiller {
 public:
  // Files of at least `worthFilling` bytes are filled ahead, in steps of a
  // part of that (at most tuning::kFillAheadLargestStep), so that taking one
  // back waits for one step at most. `walk`: the walk's thread, which alone
  // hands files over and takes them back.
  AheadFiller(ThreadRole::Ref walk, std::int64_t worthFilling);
  AheadFiller(const AheadFiller&) = delete;
  AheadFiller& operator=(const AheadFiller&) = delete;
  // Stops within a step; every file must have been taken back before.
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
    return worker_.Started();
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
  // Takes the next file handed over and fills it, outside the lock.
  void FillNextWaiting(AheadWorker::Lock& lock);
  // Fills `prepared` until it is whole, told to stop, or a step fails (the
  // walk's own copy then meets the failure and reports it).
  void FillSteps(PreparedCopy& prepared);

  [[no_unique_address]] const ThreadRole::Ref walk_;
  const std::int64_t worthFilling_;
  const std::int64_t stepBytes_;
  // Handed over and not started; filled partly or wholly and not taken back.
  std::vector<PreparedCopy*> waiting_;
  std::vector<PreparedCopy*> holding_;
  PreparedCopy* current_ = nullptr;
  std::atomic<bool> stopCurrent_{false};
  std::atomic<bool> givenUp_{false};
  std::atomic<std::int64_t> filledBytes_{0};
  // The lists and current_ are under its lock.
  AheadWorker worker_;
};
