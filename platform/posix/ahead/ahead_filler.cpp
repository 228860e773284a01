#include "platform/posix/ahead/ahead_filler.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/posix/copy_steps.h"
#include "platform/posix/tuning.h"

namespace {
void Erase(std::vector<PreparedCopy*>& list, PreparedCopy* prepared) {
  list.erase(std::remove(list.begin(), list.end(), prepared), list.end());
}
}  // namespace

AheadFiller::AheadFiller(ThreadRole::Ref walk, std::int64_t worthFilling)
    : walk_(walk),
      worthFilling_(worthFilling),
      stepBytes_(std::max<std::int64_t>(
          1,
          std::min(tuning::kFillAheadLargestStep, worthFilling / tuning::kFillAheadStepsPerFile))),
      worker_({[this] { return !waiting_.empty(); },
               [this](AheadWorker::Lock& lock) { FillNextWaiting(lock); },
               {}}) {}

AheadFiller::~AheadFiller() { worker_.Stop(); }

bool AheadFiller::WorthFilling(const PreparedCopy& prepared) const {
  // A sparse file is left to the walk's copy, which keeps its holes.
  return prepared.Valid() && prepared.status.st_size >= worthFilling_ &&
         BlocksCoverSize(prepared.status) && !givenUp_.load(std::memory_order_relaxed);
}

void AheadFiller::Fill(PreparedCopy& prepared) {
  AssertOn(walk_, "AheadFiller::Fill");
  AheadWorker::Lock lock = worker_.Hold();
  if (givenUp_.load(std::memory_order_relaxed)) return;
  waiting_.push_back(&prepared);
  worker_.Wake(lock);
}

void AheadFiller::TakeBack(PreparedCopy& prepared) {
  AssertOn(walk_, "AheadFiller::TakeBack");
  if (!Started()) return;
  AheadWorker::Lock lock = worker_.Hold();
  Erase(waiting_, &prepared);
  if (current_ == &prepared) {
    stopCurrent_.store(true, std::memory_order_relaxed);
    worker_.AwaitRound(lock, [&] { return current_ != &prepared; });
  }
  Erase(holding_, &prepared);
}

bool AheadFiller::GiveBackSpace() {
  AssertOn(walk_, "AheadFiller::GiveBackSpace");
  AheadWorker::Lock lock = worker_.Hold();
  givenUp_.store(true, std::memory_order_relaxed);
  waiting_.clear();
  if (current_ != nullptr) {
    stopCurrent_.store(true, std::memory_order_relaxed);
    worker_.AwaitRound(lock, [&] { return current_ == nullptr; });
  }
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

void AheadFiller::FillNextWaiting(AheadWorker::Lock& lock) {
  AssertNotOn(walk_, "AheadFiller::FillNextWaiting");
  PreparedCopy& prepared = *waiting_.front();
  waiting_.erase(waiting_.begin());
  current_ = &prepared;
  holding_.push_back(&prepared);
  stopCurrent_.store(false, std::memory_order_relaxed);
  lock.unlock();
  FillSteps(prepared);
  lock.lock();
  current_ = nullptr;
}

void AheadFiller::FillSteps(PreparedCopy& prepared) {
  const std::int64_t size = prepared.status.st_size;
  // Shared extents, where the file system has them, fill it in one step.
  if (prepared.filled == 0 &&
      ioctl(prepared.temporary.Get(), FICLONE, prepared.source.Get()) == 0) {
    prepared.filled = size;
    return;
  }
  // Explicit offsets leave both descriptors' positions where the copy expects them.
  loff_t from = prepared.filled;
  loff_t to = prepared.filled;
  while (from < size && !stopCurrent_.load(std::memory_order_relaxed) && !worker_.Stopping()) {
    const std::size_t step = static_cast<std::size_t>(std::min(stepBytes_, size - from));
    const ssize_t copied =
        copy_file_range(prepared.source.Get(), &from, prepared.temporary.Get(), &to, step, 0);
    if (copied < 0 && errno == EINTR) continue;
    if (copied <= 0) return;
    prepared.filled = from;
    filledBytes_.fetch_add(copied, std::memory_order_relaxed);
  }
}
