// Status queries of a directory listing shared between the thread that walks the
// tree and one helper thread, so that on a machine with two cores the queries of
// a large directory run on both. Entries still come out one at a time and in
// listing order; nothing is kept beyond the batch that getdents returned.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/filesystem_port.h"

// Fills `entry` for `path` relative to the open `directory`, shown as `name`.
// `type` is the kind getdents reported (DT_UNKNOWN when not known): a link is
// followed to its target and marked; one whose target is missing is listed as an
// empty file with no stamp. False when the entry has vanished meanwhile.
bool DescribeEntry(int directory, const char* path, const char* name, unsigned char type,
                   DirEntry& entry);

// One getdents batch: a slot per record, described by whichever thread claims it.
class StatBatch {
 public:
  struct Slot {
    const char* name = nullptr;  // inside the getdents buffer
    unsigned char type = 0;      // d_type
    bool present = false;        // false when the entry vanished before its query
    DirEntry entry;
    std::atomic<bool> described{false};
  };

  // Prepares `count` slots for records of the open directory `directory`; the
  // caller then fills each slot's name and type.
  void Reset(int directory, std::size_t count);
  Slot& At(std::size_t index) { return slots_[index]; }
  std::size_t Count() const { return count_; }

  // Claims the next slot nobody has claimed and describes it; false when every
  // slot is claimed already or the batch was withdrawn.
  bool DescribeNext();
  // Slot `index` once it is described, describing unclaimed slots up to it here.
  Slot& Ready(std::size_t index);

 private:
  friend class StatHelper;
  int directory_ = -1;
  std::size_t count_ = 0;
  std::size_t capacity_ = 0;
  std::unique_ptr<Slot[]> slots_;
  std::atomic<std::size_t> nextClaim_{0};
  std::atomic<bool> withdrawn_{false};
  int helpersInside_ = 0;  // guarded by the helper's mutex
};

// The helper thread: describes slots of the batch most recently offered to it.
// Started with the first offer; one per file system object.
class StatHelper {
 public:
  StatHelper() = default;
  ~StatHelper();
  StatHelper(const StatHelper&) = delete;
  StatHelper& operator=(const StatHelper&) = delete;

  // Lets the helper claim slots of `batch` from now on.
  void Offer(StatBatch& batch);
  // Offers `batch` again when the helper left it for a subdirectory's batch and
  // enough of it is still unclaimed to be worth sharing.
  void OfferAgain(StatBatch& batch);
  // Returns once the helper no longer touches `batch`, so it may be reused or freed.
  void Withdraw(StatBatch& batch);

 private:
  void Work();
  // Returns once a batch is offered or after a short while without one.
  void AwaitOfferAwake();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable left_;
  std::atomic<StatBatch*> offered_{nullptr};
  bool stopping_ = false;
  std::thread thread_;
};
