// WorkerPool: the threads that do all the work ahead of the walk (see
// work_ahead.h), all alike: the status queries of a live listing's batch
// (stat_helper.h), the tree reader's directories (tree_reader.h), the steps of
// a file filled ahead (ahead_filler.h) and the closing of old versions
// (old_versions.h).
//
// Each piece of work that is served (a Service) keeps its shared state under
// the pool's one lock, says whether it has work, and does one piece of it
// when asked. The workers follow two rules:
//   - getting work: a worker holding the lock asks each service in the order
//     they joined whether it has work, and does one piece of the first that
//     has; with none, it sleeps until woken. So the order they join in is
//     their priority, and a service keeps its pieces short (one step of a
//     long job) where another must not wait behind it;
//   - quitting: once Stop is called, a worker returns at its next look at
//     the stop flag, before a piece or from inside a long one that checks
//     Stopping() between its steps.
// Threads are started lazily: adding work wakes a sleeping worker, or starts
// one more while fewer than the pool's size run, so a run that never needs
// one has none. Stop (also the destructor) joins them all.
//
// Leaving: an owner that must know none of its pieces touches something any
// more waits under the lock (AwaitPieces), looked at again each time a piece
// ends; Leave waits so for every piece of its service.
//
// The size is decided by what the requests cost, never by the name of a file
// system: where each request costs CPU (a local disk, warm caches) the cores
// the process may run on, where each waits (a cold cache, FUSE, a share) the
// number of requests worth keeping in flight at once (WorkersFor).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class WorkerPool {
 public:
  using Lock = std::unique_lock<std::mutex>;

  // What the requests of a piece of work cost.
  enum class RequestCost {
    kCpu,      // answered from memory: as many workers as cores
    kWaiting,  // each waits for a device or a server: as many as worth having in flight
  };
  // The pool's size for requests costing `cost`.
  static int WorkersFor(RequestCost cost);
  // The cores this process may run on: the machine's, limited by its CPU
  // affinity (so `taskset -c 0,1` gives 2); at least 1.
  static int UsableCores();

  struct Service {
    // Whether there is a piece of work to do; asked with the lock held.
    std::function<bool()> hasWork;
    // One piece of work, called with the lock held; it may release the lock
    // meanwhile and holds it again when it returns.
    std::function<void(Lock&)> doPiece;
  };
  using ServiceId = std::size_t;

  explicit WorkerPool(int size) : size_(size < 1 ? 1 : size) {}
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool() { Stop(); }

  // The lock over the pool and over every service's shared state.
  Lock Hold() { return Lock(mutex_); }

  // Adds `service`; its callbacks are asked from then on until Leave.
  ServiceId Join(Service service);
  // Removes the service `id`, with the lock held, once none of its pieces is
  // running (it waits for them): no worker asks it anything afterwards.
  void Leave(ServiceId id, Lock& lock);

  // From a service's owner: waits with `lock` held until `done` holds,
  // looked at again each time a piece of any service ends.
  template <typename Done>
  void AwaitPieces(Lock& lock, Done done) {
    ++awaiting_;
    pieceEnded_.wait(lock, done);
    --awaiting_;
  }

  // Up to `pieces` pieces of work were added under `lock`: wakes as many
  // sleeping workers, and starts more while fewer than the size run. Nothing
  // once stopped.
  void Wake(const Lock& lock, std::size_t pieces = 1);

  // Whether Stop was called; long pieces look at it between their steps.
  bool Stopping() const { return stopping_.load(std::memory_order_relaxed); }
  // The size; under the lock.
  int Size(const Lock&) const { return size_; }
  // Makes the pool at least `size` workers large, under `lock`: its pieces
  // were found to cost other than it was sized for.
  void Grow(int size, const Lock&) {
    if (size > size_) size_ = size;
  }
  // How many worker threads were started; under the lock.
  std::size_t Started(const Lock&) const { return threads_.size(); }

  // Ends every worker (see above) and returns once all have ended. A stopped
  // pool never starts a worker again.
  void Stop();

 private:
  void Run();

  int size_;  // under the lock
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable pieceEnded_;
  std::atomic<bool> stopping_{false};
  // Under the lock.
  std::vector<Service> services_;  // a service that left keeps an empty slot
  std::vector<std::size_t> running_;  // each service's pieces being done
  std::size_t awaiting_ = 0;          // owners in AwaitPieces
  std::vector<std::thread> threads_;
  std::size_t sleeping_ = 0;
  std::size_t toWake_ = 0;    // sleepers told to wake that have not yet woken
  std::size_t starting_ = 0;  // workers started that have not yet looked for work
};
