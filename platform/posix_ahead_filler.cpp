/*
 * Copies the data of files opened ahead into their temporaries on one background thread, which the
 * first accepted Fill starts. A file goes from the waiting list to being the current one and is
 * also put on the holding list, where it stays until TakeBack or GiveBackSpace drops it. The mutex
 * guards this bookkeeping but is released while data is copied, so both calls wait for the thread
 * to leave a file before they touch it. After GiveBackSpace no further file is accepted.
 */
#include "platform/posix_ahead_filler.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {
constexpr std::int64_t kLargestStep = 8 * 1024 * 1024;

void Erase(std::vector<OpenedAhead*>& list, OpenedAhead* opened) {
  list.erase(std::remove(list.begin(), list.end(), opened), list.end());
}
}  // namespace

// A quarter of the threshold, kept between 1 byte and 8 MiB: a threshold of 4 MiB gives steps of 1
// MiB, one of 64 MiB is capped at 8 MiB.
AheadFiller::AheadFiller(std::int64_t worthFilling)
    : worthFilling_(worthFilling),
      stepBytes_(std::max<std::int64_t>(1, std::min(kLargestStep, worthFilling / 4))) {}

AheadFiller::~AheadFiller() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    stopCurrent_.store(true, std::memory_order_relaxed);
  }
  wake_.notify_one();
  thread_.join();
}

bool AheadFiller::WorthFilling(const OpenedAhead& opened) const {
  return opened.Valid() && opened.status.st_size >= worthFilling_ &&
         !givenUp_.load(std::memory_order_relaxed);
}

void AheadFiller::Fill(OpenedAhead& opened) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (givenUp_.load(std::memory_order_relaxed)) return;
    waiting_.push_back(&opened);
    if (!thread_.joinable()) thread_ = std::thread(&AheadFiller::Work, this);
  }
  wake_.notify_one();
}

void AheadFiller::TakeBack(OpenedAhead& opened) {
  if (!Started()) return;
  std::unique_lock<std::mutex> lock(mutex_);
  Erase(waiting_, &opened);
  if (current_ == &opened) {
    // The flag is read only between steps, so this wait can last as long as one step.
    stopCurrent_.store(true, std::memory_order_relaxed);
    left_.wait(lock, [&] { return current_ != &opened; });
  }
  Erase(holding_, &opened);
}

bool AheadFiller::GiveBackSpace() {
  std::unique_lock<std::mutex> lock(mutex_);
  givenUp_.store(true, std::memory_order_relaxed);
  waiting_.clear();
  if (current_ != nullptr) {
    stopCurrent_.store(true, std::memory_order_relaxed);
    left_.wait(lock, [&] { return current_ == nullptr; });
  }
  bool freed = false;
  for (OpenedAhead* opened : holding_) {
    // A file that cannot be truncated keeps its count, which still matches its contents.
    if (opened->filled > 0 && ftruncate(opened->temporary, 0) == 0) {
      opened->filled = 0;
      freed = true;
    }
  }
  holding_.clear();
  return freed;
}

void AheadFiller::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
    if (stopping_) return;
    OpenedAhead& opened = *waiting_.front();
    waiting_.erase(waiting_.begin());
    current_ = &opened;
    holding_.push_back(&opened);
    // Reset under the mutex, so a stop meant for the previous file is not carried over and one
    // meant for this file is not lost.
    stopCurrent_.store(false, std::memory_order_relaxed);
    lock.unlock();
    FillSteps(opened);
    lock.lock();
    current_ = nullptr;
    left_.notify_all();
  }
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
  while (from < size && !stopCurrent_.load(std::memory_order_relaxed)) {
    const std::size_t step = static_cast<std::size_t>(std::min(stepBytes_, size - from));
    const ssize_t copied = copy_file_range(opened.source, &from, opened.temporary, &to, step, 0);
    if (copied < 0 && errno == EINTR) continue;
    // On an error or an early end of the source, `filled` still tells how far the copy got.
    if (copied <= 0) return;
    opened.filled = from;
    filledBytes_.fetch_add(copied, std::memory_order_relaxed);
  }
}
