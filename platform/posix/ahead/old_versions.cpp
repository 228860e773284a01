#include "platform/posix/ahead/old_versions.h"

#include <unistd.h>

#include <algorithm>
#include <cstddef>

OldVersionReleaser::OldVersionReleaser(WorkerPool& pool, ThreadRole::Ref walk, bool releaseAhead)
    : pool_(pool), walk_(walk), releaseAhead_(releaseAhead) {
  if (!releaseAhead_) return;
  // Asked whenever a worker looks for work: a worker already awake takes
  // what waits without being woken for it.
  service_ = pool_.Join({[this] { return !waiting_.empty(); },
                         [this](WorkerPool::Lock& lock) { CloseWaiting(lock); }});
}

OldVersionReleaser::~OldVersionReleaser() {
  if (!releaseAhead_) return;
  for (const int fd : pending_) close(fd);
  WorkerPool::Lock lock = pool_.Hold();
  pool_.Leave(service_, lock);
  for (const int fd : waiting_) close(fd);
  waiting_.clear();
}

void OldVersionReleaser::Release(UniqueFd old, std::int64_t bytes) {
  AssertOn(walk_, "OldVersionReleaser::Release");
  if (!releaseAhead_ || bytes > tuning::kLargestReleasedBytes) return;
  if (pending_.capacity() == 0) pending_.reserve(tuning::kReleaseWakeFor);
  pending_.push_back(old.Release());
  // Handed over a few at a time: a wake-up per file would cost the walk about
  // what the close it spares does.
  if (pending_.size() >= tuning::kReleaseWakeFor) HandOver();
}

void OldVersionReleaser::ReleaseWaiting() {
  AssertOn(walk_, "OldVersionReleaser::ReleaseWaiting");
  if (!pending_.empty()) HandOver();
}

void OldVersionReleaser::HandOver() {
  std::size_t handed = 0;
  {
    WorkerPool::Lock lock = pool_.Hold();
    if (waiting_.capacity() == 0) waiting_.reserve(tuning::kMostReleasesWaiting);
    handed = std::min(pending_.size(), tuning::kMostReleasesWaiting - waiting_.size());
    waiting_.insert(waiting_.end(), pending_.begin(),
                    pending_.begin() + static_cast<std::ptrdiff_t>(handed));
    if (handed > 0) pool_.Wake(lock);
  }
  // Too many wait already: the rest are closed at once, as without the workers.
  for (std::size_t i = handed; i < pending_.size(); ++i) close(pending_[i]);
  pending_.clear();
}

void OldVersionReleaser::CloseWaiting(WorkerPool::Lock& lock) {
  AssertNotOn(walk_, "OldVersionReleaser::CloseWaiting");
  // The piece's own: two workers may close at once.
  std::vector<int> closing;
  closing.reserve(tuning::kMostReleasesWaiting);
  closing.swap(waiting_);
  lock.unlock();
  for (const int fd : closing) close(fd);
  closing.clear();
  lock.lock();
  // Kept for the next ones, unless more came meanwhile.
  if (waiting_.empty()) waiting_.swap(closing);
}
