#include "platform/posix/ahead/worker.h"

void AheadWorker::Stop() {
  {
    const Lock lock(mutex_);
    stopping_.store(true, std::memory_order_relaxed);
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void AheadWorker::Run() {
  Lock lock(mutex_);
  for (;;) {
    if (loop_.beforeSleep && !Stopping() && !loop_.hasWork()) {
      lock.unlock();
      loop_.beforeSleep();
      lock.lock();
    }
    wake_.wait(lock, [&] { return Stopping() || loop_.hasWork(); });
    if (Stopping()) break;
    loop_.round(lock);
    settled_.notify_all();
  }
  // An owner waiting for a round is released by the stop as well.
  settled_.notify_all();
}
