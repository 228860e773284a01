#include "platform/posix/ahead/ahead_filler.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/posix/copy_steps.h"
#include "platform/posix/tuning.h"

namespace {
void Erase(std::vector<OpenedAhead*>& list, OpenedAhead* opened) {
  list.erase(std::remove(list.begin(), list.end(), opened), list.end());
}
}  // namespace

AheadFiller::AheadFiller(std::int64_t worthFilling)
    : worthFilling_(worthFilling),
      stepBytes_(std::max<std::int64_t>(
          1,
          std::min(tuning::kFillAheadLargestStep, worthFilling / tuning::kFillAheadStepsPerFile))),
      worker_({[this] { return !waiting_.empty(); },
               [this](AheadWorker::Lock& lock) { FillNextWaiting(lock); },
               {}}) {}

AheadFiller::~AheadFiller() { worker_.Stop(); }

bool AheadFiller::WorthFilling(const OpenedAhead& opened) const {
  // A sparse file is left to the walk's copy, which keeps its holes.
  return opened.Valid() && opened.status.st_size >= worthFilling_ &&
         BlocksCoverSize(opened.status) && !givenUp_.load(std::memory_order_relaxed);
}

void AheadFiller::Fill(OpenedAhead& opened) {
  AheadWorker::Lock lock = worker_.Hold();
  if (givenUp_.load(std::memory_order_relaxed)) return;
  waiting_.push_back(&opened);
  worker_.Wake(lock);
}

void AheadFiller::TakeBack(OpenedAhead& opened) {
  if (!Started()) return;
  AheadWorker::Lock lock = worker_.Hold();
  Erase(waiting_, &opened);
  if (current_ == &opened) {
    stopCurrent_.store(true, std::memory_order_relaxed);
    worker_.AwaitRound(lock, [&] { return current_ != &opened; });
  }
  Erase(holding_, &opened);
}

bool AheadFiller::GiveBackSpace() {
  AheadWorker::Lock lock = worker_.Hold();
  givenUp_.store(true, std::memory_order_relaxed);
  waiting_.clear();
  if (current_ != nullptr) {
    stopCurrent_.store(true, std::memory_order_relaxed);
    worker_.AwaitRound(lock, [&] { return current_ == nullptr; });
  }
  bool freed = false;
  for (OpenedAhead* opened : holding_) {
    if (opened->filled > 0 && ftruncate(opened->temporary, 0) == 0) {
      opened->filled = 0;
      freed = true;
    }
  }
  holding_.clear();
  return freed;
}

void AheadFiller::FillNextWaiting(AheadWorker::Lock& lock) {
  OpenedAhead& opened = *waiting_.front();
  waiting_.erase(waiting_.begin());
  current_ = &opened;
  holding_.push_back(&opened);
  stopCurrent_.store(false, std::memory_order_relaxed);
  lock.unlock();
  FillSteps(opened);
  lock.lock();
  current_ = nullptr;
}

void AheadFiller::FillSteps(OpenedAhead& opened) {
  const std::int64_t size = opened.status.st_size;
  // Shared extents, where the file system has them, fill it in one step.
  if (opened.filled == 0 && ioctl(opened.temporary, FICLONE, opened.source) == 0) {
    opened.filled = size;
    return;
  }
  // Explicit offsets leave both descriptors' positions where the copy expects them.
  loff_t from = opened.filled;
  loff_t to = opened.filled;
  while (from < size && !stopCurrent_.load(std::memory_order_relaxed) && !worker_.Stopping()) {
    const std::size_t step = static_cast<std::size_t>(std::min(stepBytes_, size - from));
    const ssize_t copied = copy_file_range(opened.source, &from, opened.temporary, &to, step, 0);
    if (copied < 0 && errno == EINTR) continue;
    if (copied <= 0) return;
    opened.filled = from;
    filledBytes_.fetch_add(copied, std::memory_order_relaxed);
  }
}
