/*
 * Closes the descriptors handed to Release on a background thread; one that is too large or finds
 * the queue full stays with the `old` parameter instead.
 */
#include "platform/posix_old_versions.h"

#include <unistd.h>

OldVersionReleaser::~OldVersionReleaser() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void OldVersionReleaser::Release(UniqueFd old, std::int64_t bytes) {
  if (bytes > kLargestBytes) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (waiting_.size() >= kMostWaiting) return;
    if (!thread_.joinable()) {
      // Reserved up front, so the push below cannot fail after `old` has given up its descriptor.
      waiting_.reserve(kMostWaiting);
      thread_ = std::thread(&OldVersionReleaser::Work, this);
    }
    waiting_.push_back(old.Release());
  }
  wake_.notify_one();
}

void OldVersionReleaser::Work() {
  std::vector<int> closing;
  closing.reserve(kMostWaiting);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
    // Stopping ends the thread only once the queue is empty.
    if (waiting_.empty()) return;
    closing.swap(waiting_);
    lock.unlock();
    for (const int fd : closing) close(fd);
    closing.clear();
    lock.lock();
  }
}
