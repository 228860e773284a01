#include "platform/posix/ahead/ahead_filler.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/posix/copy_steps.h"
#include "platform/posix/tuning.h"
#include "platform/posix/write_out.h"

namespace {
void Erase(std::vector<PreparedCopy*>& list, PreparedCopy* prepared) {
  list.erase(std::remove(list.begin(), list.end(), prepared), list.end());
}
}  // namespace

AheadFiller::AheadFiller(WorkerPool& pool, ThreadRole::Ref walk, std::int64_t worthFilling)
    : pool_(pool),
      walk_(walk),
      worthFilling_(worthFilling),
      stepBytes_(std::max<std::int64_t>(
          1,
          std::min(tuning::kFillAheadLargestStep, worthFilling / tuning::kFillAheadStepsPerFile))) {
  // One step at a time: a second worker on the same file, or on the next,
  // would share the one device's bandwidth with the walk's copy.
  service_ = pool_.Join(
      {[this] { return stepping_ == nullptr && (current_ != nullptr || !waiting_.empty()); },
       [this](WorkerPool::Lock& lock) { FillOneStep(lock); }});
}

AheadFiller::~AheadFiller() {
  WorkerPool::Lock lock = pool_.Hold();
  waiting_.clear();
  StopCurrent(lock);
  pool_.Leave(service_, lock);
}

bool AheadFiller::WorthFilling(const PreparedCopy& prepared) const {
  // A sparse file is left to the walk's copy, which keeps its holes.
  return prepared.Valid() && prepared.status.st_size >= worthFilling_ &&
         BlocksCoverSize(prepared.status) && !givenUp_.load(std::memory_order_relaxed);
}

void AheadFiller::Fill(PreparedCopy& prepared) {
  AssertOn(walk_, "AheadFiller::Fill");
  WorkerPool::Lock lock = pool_.Hold();
  if (givenUp_.load(std::memory_order_relaxed)) return;
  handedOver_ = true;
  waiting_.push_back(&prepared);
  pool_.Wake(lock);
}

void AheadFiller::StopCurrent(WorkerPool::Lock& lock) {
  if (current_ != nullptr && stepping_ == current_) {
    // Asked, not only awaited: the worker would otherwise begin the next step
    // before this thread gets the lock back.
    stopAfterStep_ = true;
    PreparedCopy* const filling = current_;
    pool_.AwaitPieces(lock, [&] { return stepping_ != filling; });
  }
  current_ = nullptr;
}

void AheadFiller::TakeBack(PreparedCopy& prepared) {
  AssertOn(walk_, "AheadFiller::TakeBack");
  if (!Started()) return;
  WorkerPool::Lock lock = pool_.Hold();
  Erase(waiting_, &prepared);
  // The step running ends by itself, within one step's bytes.
  if (current_ == &prepared) StopCurrent(lock);
  Erase(holding_, &prepared);
}

bool AheadFiller::GiveBackSpace() {
  AssertOn(walk_, "AheadFiller::GiveBackSpace");
  WorkerPool::Lock lock = pool_.Hold();
  givenUp_.store(true, std::memory_order_relaxed);
  waiting_.clear();
  StopCurrent(lock);
  bool freed = false;
  for (PreparedCopy* prepared : holding_) {
    if (prepared->filled > 0 && ftruncate(prepared->temporary.Get(), 0) == 0) {
      prepared->filled = 0;
      freed = true;
    }
  }
  holding_.clear();
  return freed;
}

void AheadFiller::FillOneStep(WorkerPool::Lock& lock) {
  AssertNotOn(walk_, "AheadFiller::FillOneStep");
  if (current_ == nullptr) {
    current_ = waiting_.front();
    waiting_.erase(waiting_.begin());
    holding_.push_back(current_);
  }
  PreparedCopy& prepared = *current_;
  stepping_ = &prepared;
  lock.unlock();
  const bool more = !pool_.Stopping() && Step(prepared);
  lock.lock();
  stepping_ = nullptr;
  // Asked to stop, the file is let go of here, so that no worker begins its
  // next step before the walk has the lock back.
  if (stopAfterStep_ || !more) {
    stopAfterStep_ = false;
    current_ = nullptr;
  }
}

bool AheadFiller::Step(PreparedCopy& prepared) {
  const std::int64_t size = prepared.status.st_size;
  // Shared extents, where the file system has them, fill it in one step.
  if (prepared.filled == 0 &&
      ioctl(prepared.temporary.Get(), FICLONE, prepared.source.Get()) == 0) {
    prepared.filled = size;
    return false;
  }
  // Explicit offsets leave both descriptors' positions where the copy expects them.
  loff_t from = prepared.filled;
  loff_t to = prepared.filled;
  for (;;) {
    if (from >= size) return false;
    const std::size_t step = static_cast<std::size_t>(std::min(stepBytes_, size - from));
    const ssize_t copied =
        copy_file_range(prepared.source.Get(), &from, prepared.temporary.Get(), &to, step, 0);
    if (copied < 0 && errno == EINTR) continue;
    if (copied <= 0) return false;
    // As the walk's copy would: a large file goes on to the device as it is
    // filled, and leaves the page cache once there.
    if (size >= tuning::kWriteOutFrom) {
      const std::int64_t start = from - copied;
      SendStepOn(prepared.temporary.Get(), start, copied,
                 std::max<std::int64_t>(0, start - stepBytes_));
    }
    prepared.filled = from;
    filledBytes_.fetch_add(copied, std::memory_order_relaxed);
    return from < size;
  }
}
