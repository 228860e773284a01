#include "platform/posix_stat_helper.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/posix_support.h"

namespace {
constexpr unsigned kEntryMask = STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_MTIME | STATX_INO;

// Batches smaller than this are described by the walking thread alone: waking
// the helper would cost more than the queries.
constexpr std::size_t kWorthSharing = 16;
}  // namespace

bool DescribeEntry(int directory, const char* path, const char* name, unsigned char type,
                   DirEntry& entry) {
  bool isLink = type == DT_LNK;
  struct statx status {};
  int result = statx(directory, path, AT_STATX_DONT_SYNC | (isLink ? 0 : AT_SYMLINK_NOFOLLOW),
                     kEntryMask, &status);
  if (result == 0 && S_ISLNK(status.stx_mode)) {
    isLink = true;
    result = statx(directory, path, AT_STATX_DONT_SYNC, kEntryMask, &status);
  }
  entry.name = name;
  if (result == 0) {
    entry.attributes = AttributeWord(entry.name, status.stx_mode, isLink);
    entry.size = S_ISDIR(status.stx_mode) ? 0 : static_cast<std::int64_t>(status.stx_size);
    entry.stamp = StampOf(status.stx_mtime.tv_sec);
    entry.identity = IdentityOfStatus(status);
    return true;
  }
  if (errno == ENOENT && !isLink) return false;
  // A dangling link, or an entry that cannot be queried (a directory readable but
  // not searchable): what getdents told is all there is.
  const std::uint32_t mode = isLink ? (S_IFLNK | 0777) : type == DT_DIR ? S_IFDIR : S_IFREG;
  entry.attributes = AttributeWord(entry.name, mode, isLink);
  entry.size = 0;
  entry.stamp = kNoStamp;
  entry.identity = {};
  return true;
}

void StatBatch::Reset(int directory, std::size_t count) {
  if (count > capacity_) {
    slots_ = std::make_unique<Slot[]>(count);
    capacity_ = count;
  }
  for (std::size_t i = 0; i < count; ++i) slots_[i].described.store(false, std::memory_order_relaxed);
  directory_ = directory;
  count_ = count;
  nextClaim_.store(0, std::memory_order_relaxed);
  withdrawn_.store(false, std::memory_order_relaxed);
}

bool StatBatch::DescribeNext() {
  if (withdrawn_.load(std::memory_order_relaxed)) return false;
  const std::size_t index = nextClaim_.fetch_add(1, std::memory_order_relaxed);
  if (index >= count_) return false;
  Slot& slot = slots_[index];
  slot.present = DescribeEntry(directory_, slot.name, slot.name, slot.type, slot.entry);
  slot.described.store(true, std::memory_order_release);
  return true;
}

StatBatch::Slot& StatBatch::Ready(std::size_t index) {
  Slot& slot = slots_[index];
  while (!slot.described.load(std::memory_order_acquire)) {
    // Unclaimed slots up to this one are described here; a slot the helper has
    // claimed is finished by it within one query.
    if (nextClaim_.load(std::memory_order_relaxed) <= index) {
      DescribeNext();
    } else {
      std::this_thread::yield();
    }
  }
  return slot;
}

StatHelper::~StatHelper() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void StatHelper::Offer(StatBatch& batch) {
  if (batch.Count() < kWorthSharing) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    offered_.store(&batch, std::memory_order_relaxed);
    if (!thread_.joinable()) thread_ = std::thread(&StatHelper::Work, this);
  }
  wake_.notify_one();
}

void StatHelper::OfferAgain(StatBatch& batch) {
  if (offered_.load(std::memory_order_relaxed) == &batch) return;
  const std::size_t claimed = batch.nextClaim_.load(std::memory_order_relaxed);
  if (claimed + kWorthSharing > batch.Count()) return;
  Offer(batch);
}

void StatHelper::Withdraw(StatBatch& batch) {
  batch.withdrawn_.store(true, std::memory_order_relaxed);
  std::unique_lock<std::mutex> lock(mutex_);
  if (offered_.load(std::memory_order_relaxed) == &batch) {
    offered_.store(nullptr, std::memory_order_relaxed);
  }
  left_.wait(lock, [&] { return batch.helpersInside_ == 0; });
}

void StatHelper::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || offered_.load(std::memory_order_relaxed) != nullptr; });
    if (stopping_) return;
    StatBatch& batch = *offered_.load(std::memory_order_relaxed);
    ++batch.helpersInside_;
    lock.unlock();
    // Switch to a newer batch (a subdirectory being entered) as soon as one is offered.
    while (offered_.load(std::memory_order_relaxed) == &batch && batch.DescribeNext()) {
    }
    lock.lock();
    --batch.helpersInside_;
    if (offered_.load(std::memory_order_relaxed) == &batch) {
      offered_.store(nullptr, std::memory_order_relaxed);
    }
    left_.notify_all();
  }
}
