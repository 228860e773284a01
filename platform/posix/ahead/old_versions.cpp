#include "platform/posix/ahead/old_versions.h"

#include <unistd.h>

OldVersionReleaser::OldVersionReleaser(ThreadRole::Ref walk, bool releaseAhead)
    : walk_(walk),
      releaseAhead_(releaseAhead),
      worker_({[this] { return !waiting_.empty(); },
               [this](AheadWorker::Lock& lock) { CloseWaiting(lock); },
               {}}) {}

OldVersionReleaser::~OldVersionReleaser() {
  worker_.Stop();
  for (const int fd : waiting_) close(fd);
}

void OldVersionReleaser::Release(UniqueFd old, std::int64_t bytes) {
  AssertOn(walk_, "OldVersionReleaser::Release");
  if (!releaseAhead_ || bytes > tuning::kLargestReleasedBytes) return;
  AheadWorker::Lock lock = worker_.Hold();
  if (waiting_.size() >= tuning::kMostReleasesWaiting) return;
  if (!worker_.Started()) {
    waiting_.reserve(tuning::kMostReleasesWaiting);
    closing_.reserve(tuning::kMostReleasesWaiting);
  }
  waiting_.push_back(old.Release());
  // Woken for a few at a time: a wake-up per file would cost the walk about
  // what the close it spares does.
  if (waiting_.size() >= tuning::kReleaseWakeFor) worker_.Wake(lock);
}

void OldVersionReleaser::ReleaseWaiting() {
  AssertOn(walk_, "OldVersionReleaser::ReleaseWaiting");
  AheadWorker::Lock lock = worker_.Hold();
  if (!waiting_.empty()) worker_.Wake(lock);
}

void OldVersionReleaser::CloseWaiting(AheadWorker::Lock& lock) {
  AssertNotOn(walk_, "OldVersionReleaser::CloseWaiting");
  closing_.swap(waiting_);
  lock.unlock();
  for (const int fd : closing_) close(fd);
  closing_.clear();
  lock.lock();
}
