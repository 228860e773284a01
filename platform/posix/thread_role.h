// ThreadRole: the one thread that plays a part in a hand-over between the walk
// and the work done ahead of it (ahead/work_ahead.h), or between the walk and the
// facade's own pieces that a thread of their own may touch (durable_writes.h,
// settled_names.h), checked in Debug builds.
//
// A role is bound to the thread of the first call that asserts it is on it:
// the file system object may be made on one thread and walked on another (a
// window run starts the walk on a thread of its own once the object is made),
// so the walk's role is taken by the walk's first call that hands work over,
// not at construction. Each side of a hand-over then says where it runs: the
// walk's calls AssertOn(walk, "ProbesAhead::Post"), a worker's round
// AssertNotOn(walk, "StatHelper::DescribeOffered"). A call on the wrong side
// prints the role, the call and both threads, and aborts. With NDEBUG (release
// builds) a role holds nothing, a piece's Ref takes no room, and every check
// compiles to nothing.
#pragma once

#ifndef NDEBUG
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#endif

#ifndef NDEBUG

class ThreadRole {
 public:
  // `name` says whose thread it is, in the words of a message.
  explicit ThreadRole(const char* name) : name_(name) {}
  ThreadRole(const ThreadRole&) = delete;
  ThreadRole& operator=(const ThreadRole&) = delete;

  // How a piece refers to the role its owner keeps (declared
  // [[no_unique_address]], so that it takes no room in a release build).
  class Ref {
   public:
    Ref(const ThreadRole& role) : role_(&role) {}  // NOLINT: converts, as a reference would
    const ThreadRole& Role() const { return *role_; }

   private:
    const ThreadRole* role_;
  };

  // Binds the role to the calling thread when no call has yet; aborts, naming
  // `call`, when it is bound to another thread.
  void AssertOn(const char* call) const {
    const pid_t here = CurrentThread();
    pid_t bound = 0;
    if (thread_.compare_exchange_strong(bound, here, std::memory_order_acq_rel)) {
      boundBy_.store(call, std::memory_order_release);
      return;
    }
    if (bound != here) Fail(call, "runs only on", bound, here);
  }
  // Aborts, naming `call`, when the role is bound to the calling thread.
  void AssertNotOn(const char* call) const {
    const pid_t here = CurrentThread();
    const pid_t bound = thread_.load(std::memory_order_acquire);
    if (bound == here) Fail(call, "must never run on", bound, here);
  }

 private:
  // The kernel's id of the calling thread, asked once per thread.
  static pid_t CurrentThread() {
    thread_local const pid_t id = gettid();
    return id;
  }
  [[noreturn]] void Fail(const char* call, const char* rule, pid_t bound, pid_t here) const {
    const char* boundBy = boundBy_.load(std::memory_order_acquire);
    std::fprintf(stderr,
                 "tervik: thread check: %s %s %s (thread %d, taken by %s), but ran on thread %d\n",
                 call, rule, name_, static_cast<int>(bound),
                 boundBy != nullptr ? boundBy : "a call not yet named", static_cast<int>(here));
    std::abort();
  }

  const char* const name_;
  mutable std::atomic<pid_t> thread_{0};
  mutable std::atomic<const char*> boundBy_{nullptr};
};

inline void AssertOn(ThreadRole::Ref role, const char* call) { role.Role().AssertOn(call); }
inline void AssertNotOn(ThreadRole::Ref role, const char* call) { role.Role().AssertNotOn(call); }

#else

class ThreadRole {
 public:
  explicit ThreadRole(const char*) {}
  ThreadRole(const ThreadRole&) = delete;
  ThreadRole& operator=(const ThreadRole&) = delete;
  class Ref {
   public:
    Ref(const ThreadRole&) {}  // NOLINT: converts, as a reference would
  };
};

inline void AssertOn(ThreadRole::Ref, const char*) {}
inline void AssertNotOn(ThreadRole::Ref, const char*) {}

#endif
