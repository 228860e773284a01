// AheadWorker: the one thread behind each piece of work done ahead of the walk
// (see work_ahead.h), with the one rule by which it sleeps, wakes and stops.
//
// The owner keeps its shared state under the worker's lock. It adds work with
// the lock held and wakes the worker; the thread is started by the first wake,
// so that a run that never needs it never has one. The thread repeats: while
// there is work, do one round of it; with none, sleep until woken. A round is
// called with the lock held and releases it for the work itself. After each
// round the owner may be waiting for the worker to let go of something
// (AwaitRound).
//
// Stopping: Stop sets the stop flag and wakes the thread, which returns at its
// next look at the flag: before a round, or from inside a long round that
// checks Stopping(). Stop then joins it. Work still waiting is the owner's to
// finish or drop after Stop; a stopped worker never starts again.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

class AheadWorker {
 public:
  using Lock = std::unique_lock<std::mutex>;

  struct Loop {
    // Whether there is work to do; asked with the lock held.
    std::function<bool()> hasWork;
    // One round of work, called with the lock held; it may release the lock
    // meanwhile and holds it again when it returns.
    std::function<void(Lock&)> round;
    // Optional: called without the lock when there is no work, before the
    // thread goes to sleep. It may stay awake a moment for work about to come.
    std::function<void()> beforeSleep;
  };

  explicit AheadWorker(Loop loop) : loop_(std::move(loop)) {}
  AheadWorker(const AheadWorker&) = delete;
  AheadWorker& operator=(const AheadWorker&) = delete;
  ~AheadWorker() { Stop(); }

  // The lock over the owner's shared state.
  Lock Hold() { return Lock(mutex_); }

  // Work was added under `lock`: starts the thread if it never ran, releases
  // the lock and wakes the thread. Nothing once stopped.
  void Wake(Lock& lock) {
    if (stopping_.load(std::memory_order_relaxed)) return;
    if (!thread_.joinable()) thread_ = std::thread(&AheadWorker::Run, this);
    lock.unlock();
    wake_.notify_one();
  }
  // Wakes a running thread waiting inside a round (AwaitWake), without starting one.
  void Notify() { wake_.notify_one(); }

  // From inside a round: waits with `lock` held until `ready` holds or the
  // worker is stopping; true when `ready` holds and it is not stopping.
  template <typename Ready>
  bool AwaitWake(Lock& lock, Ready ready) {
    wake_.wait(lock, [&] { return stopping_.load(std::memory_order_relaxed) || ready(); });
    return !stopping_.load(std::memory_order_relaxed);
  }

  // From the owner: waits with `lock` held until `done` holds, looked at again
  // after every round.
  template <typename Done>
  void AwaitRound(Lock& lock, Done done) {
    settled_.wait(lock, done);
  }

  // Whether the thread is running: started by a wake and not yet stopped.
  // Only the owner's thread, the one that wakes and stops, may ask.
  bool Started() const { return thread_.joinable(); }
  // Whether Stop was called; long rounds look at it between steps.
  bool Stopping() const { return stopping_.load(std::memory_order_relaxed); }

  // Ends the thread (see above) and returns once it has ended.
  void Stop();

  // One step of a thread that stays awake waiting for another: tells the core
  // so, sparing the other thread on the same core its cycles.
  static void Relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

 private:
  void Run();

  Loop loop_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable settled_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};
