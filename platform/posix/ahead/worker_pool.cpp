/*
 * Shares the pieces of work of several services among threads that run one common loop. Owners add
 * work under the one mutex and call Wake, which sets the new pieces against the workers starting,
 * sleeping or already told to wake. Run keeps those counts true from the workers' side.
 */
#include "platform/posix/ahead/worker_pool.h"

#include <sched.h>

#include <algorithm>

#include "platform/posix/tuning.h"

int WorkerPool::UsableCores() {
  int cores = static_cast<int>(std::thread::hardware_concurrency());
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    const int pinned = CPU_COUNT(&allowed);
    // hardware_concurrency may give 0 for unknown; the affinity count then stands alone.
    if (pinned > 0 && (cores <= 0 || pinned < cores)) cores = pinned;
  }
  return std::max(cores, 1);
}

int WorkerPool::WorkersFor(RequestCost cost) {
  const int cores = std::min(UsableCores(), tuning::kMostCpuWorkers);
  return cost == RequestCost::kWaiting ? std::max(cores, tuning::kWaitingWorkers) : cores;
}

WorkerPool::ServiceId WorkerPool::Join(Service service) {
  const Lock lock(mutex_);
  services_.push_back(std::move(service));
  running_.push_back(0);
  return services_.size() - 1;
}

void WorkerPool::Leave(ServiceId id, Lock& lock) {
  AwaitPieces(lock, [&] { return running_[id] == 0; });
  // Emptied, not erased: ids are indexes into services_ and running_, so erasing would shift the
  // later ones.
  services_[id] = Service{};
}

void WorkerPool::Wake(const Lock&, std::size_t pieces) {
  if (Stopping()) return;
  // A worker still starting looks for work before it first sleeps, and a
  // sleeper already told to wake is not told again.
  std::size_t rest = pieces - std::min(pieces, starting_);
  // With 3 pieces, 1 worker starting and 2 asleep, 1 of them already told, this wakes 1 more and
  // leaves 1 piece for a new thread.
  const std::size_t woken = std::min(rest, sleeping_ - toWake_);
  toWake_ += woken;
  rest -= woken;
  for (std::size_t i = 0; i < woken; ++i) wake_.notify_one();
  for (; rest > 0 && threads_.size() < static_cast<std::size_t>(size_); --rest) {
    threads_.emplace_back(&WorkerPool::Run, this);
    ++starting_;
  }
}

void WorkerPool::Stop() {
  std::vector<std::thread> threads;
  {
    const Lock lock(mutex_);
    stopping_.store(true, std::memory_order_relaxed);
    // Taken out so that the joins run without the lock, which the workers need to finish; a second
    // Stop finds none to join.
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (std::thread& thread : threads) thread.join();
}

void WorkerPool::Run() {
  Lock lock(mutex_);
  --starting_;
  while (!Stopping()) {
    // The first service, in the order they joined, that has work.
    const auto has = std::find_if(services_.begin(), services_.end(), [](const Service& service) {
      return service.hasWork && service.hasWork();
    });
    if (has == services_.end()) {
      ++sleeping_;
      wake_.wait(lock, [&] { return Stopping() || toWake_ > 0; });
      // Can be zero when Stop ended the wait; the unsigned count must not wrap.
      if (toWake_ > 0) --toWake_;
      --sleeping_;
      continue;
    }
    // Copied: a service joining meanwhile may move the vector.
    const std::size_t id = static_cast<std::size_t>(has - services_.begin());
    const std::function<void(Lock&)> doPiece = has->doPiece;
    ++running_[id];
    doPiece(lock);
    --running_[id];
    if (awaiting_ > 0) pieceEnded_.notify_all();
  }
}
