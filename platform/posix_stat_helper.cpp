#include "platform/posix_stat_helper.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/posix_support.h"

namespace {
constexpr unsigned kEntryMask = STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_MTIME | STATX_INO;

// Batches smaller than this are described by the walking thread alone: handing
// them over would cost more than the queries.
constexpr std::size_t kWorthSharing = 8;
// From this size on the helper queries through descriptors of its own.
constexpr std::size_t kWorthOwnDescriptors = 64;

// A status query takes a few microseconds; waiting for one is done awake, and
// a helper between batches stays awake about as long as the walk takes to offer
// the next directory's batch, sparing both threads a sleep and a wake-up.
constexpr unsigned kSpinsBeforeYield = 20000;
constexpr auto kAwakeBetweenBatches = std::chrono::microseconds(60);

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}
}  // namespace

ssize_t ReadRecords(int directory, char* buffer) {
  ssize_t bytes;
  do {
    bytes = getdents64(directory, buffer, kListingBufferBytes);
  } while (bytes < 0 && errno == EINTR);
  return bytes;
}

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

FileStatus ProbeEntry(int directory, const char* name, bool& missing, bool& isDirectory) {
  struct statx status {};
  const int result =
      statx(directory, name, AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, kProbeMask, &status);
  missing = result != 0 && errno == ENOENT;
  isDirectory = result == 0 && S_ISDIR(status.stx_mode);
  return result == 0 ? ProbeAnswerOf(status) : FileStatus{};
}

void OpenedAhead::Close() {
  if (source >= 0) close(source);
  if (temporary >= 0) close(temporary);
  source = temporary = -1;
}

void ProbesAhead::NoteWrite(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash != std::string::npos) {
    // Almost always the directory of the innermost listing.
    for (auto at = entered_.rbegin(); at != entered_.rend(); ++at) {
      const std::string& text = (*at)->text;
      if (text.size() == slash && path.compare(0, slash, text) == 0) {
        (*at)->writes.fetch_add(1, std::memory_order_acq_rel);
        return;
      }
    }
  }
  writesElsewhere_.fetch_add(1, std::memory_order_acq_rel);
}

void ProbesAhead::Post(const Beside& beside, const char* name, const FileStatus& status,
                       bool isDirectory, std::uint64_t writes, const std::string& sourceDirectory,
                       OpenedAhead* opened) {
  posted_ = true;
  beside_ = &beside;
  sourceDirectory_ = &sourceDirectory;
  name_ = name;
  status_ = status;
  postedDirectory_ = isDirectory;
  postedWrites_ = writes;
  openedPosted_ = opened != nullptr && opened->Valid();
  opened_ = opened;
}

bool ProbesAhead::IsPosted(const std::string& path, const std::string& directory) const {
  return IsInside(path, directory) &&
         path.compare(directory.size() + 1, std::string::npos, name_) == 0;
}

OpenedAhead* ProbesAhead::TakeOpened(const std::string& source, const std::string& destination) {
  if (!openedPosted_) return nullptr;
  openedPosted_ = false;
  if (!IsPosted(destination, beside_->text) || !IsPosted(source, *sourceDirectory_)) return nullptr;
  ReleaseOpening();
  return opened_;
}

bool ProbesAhead::ReserveOpening() {
  constexpr int kMostOpen = 64;
  if (opening_.fetch_add(1, std::memory_order_relaxed) < kMostOpen) return true;
  opening_.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

bool ProbesAhead::TakeDirectory(const std::string& path) {
  if (!posted_) return false;
  posted_ = false;
  return postedDirectory_ && IsPosted(path, beside_->text) && postedWrites_ == Writes(*beside_);
}

bool ProbesAhead::Take(const std::string& path, FileStatus& status) {
  if (!posted_) return false;
  posted_ = false;
  if (!IsPosted(path, beside_->text)) return false;
  // A write since the query can have changed what a name finds only where the
  // file system folds case or form; a name found empty then still needs its
  // copy, which replaces whatever it finds, so that answer holds.
  if (postedWrites_ != Writes(*beside_) && status_.size >= 0) return false;
  status = status_;
  return true;
}

void StatBatch::Reset(const Directories& walker, bool helperOwnDescriptors, std::size_t count,
                      ProbesAhead* probes, const ProbesAhead::Beside* beside) {
  if (count > capacity_) {
    slots_ = std::make_unique<Slot[]>(count);
    capacity_ = count;
  }
  for (std::size_t i = 0; i < count; ++i) slots_[i].described.store(false, std::memory_order_relaxed);
  walker_ = walker;
  helperOwnDescriptors_ = helperOwnDescriptors;
  probes_ = probes;
  beside_ = beside;
  count_ = count;
  nextClaim_.store(0, std::memory_order_relaxed);
  withdrawn_.store(false, std::memory_order_relaxed);
}

StatBatch::Directories StatBatch::HelperDirectories() {
  if (!helperOwnDescriptors_) return walker_;
  if (!helperListed_.Valid()) {
    helperListed_.Reset(openat(walker_.listed, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (walker_.beside >= 0) {
      helperBeside_.Reset(openat(walker_.beside, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
  }
  // Should an open fail (no descriptors left), the walker's serve.
  return {helperListed_.Valid() ? helperListed_.Get() : walker_.listed,
          helperBeside_.Valid() ? helperBeside_.Get() : walker_.beside};
}

bool StatBatch::DescribeNext(const Directories& directories) {
  if (withdrawn_.load(std::memory_order_relaxed)) return false;
  const std::size_t index = nextClaim_.fetch_add(1, std::memory_order_relaxed);
  if (index >= count_) return false;
  Slot& slot = slots_[index];
  slot.present = DescribeEntry(directories.listed, slot.name, slot.name, slot.type, slot.entry);
  slot.besideQueried = slot.present && directories.beside >= 0;
  if (slot.besideQueried) {
    slot.besideWrites = probes_->Writes(*beside_);
    bool missing = false;
    slot.beside = ProbeEntry(directories.beside, slot.name, missing, slot.besideIsDirectory);
    // A file the destination lacks is copied next; its opens are done here.
    // Only for what the directory itself calls a regular file: opening a
    // device can have effects of its own, and the copy opens it anyway.
    if (missing && slot.type == DT_REG && probes_->UnnamedAllowed()) OpenAhead(directories, slot);
  }
  slot.described.store(true, std::memory_order_release);
  return true;
}

void StatBatch::OpenAhead(const Directories& directories, Slot& slot) {
  if (!probes_->ReserveOpening()) return;
  OpenedAhead& opened = slot.opened;
  opened.filled = 0;
  // As the copy opens a source: links followed, a FIFO never waited for.
  opened.source =
      openat(directories.listed, slot.name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (opened.source < 0 || fstat(opened.source, &opened.status) != 0 ||
      !S_ISREG(opened.status.st_mode)) {
    // The copy opens it again and reports what it finds.
    GiveUp(opened);
    return;
  }
  opened.temporary = openat(directories.beside, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC,
                            opened.status.st_mode & 0777);
  if (opened.temporary < 0) {
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) probes_->RefuseUnnamed();
    GiveUp(opened);
  }
}

void StatBatch::GiveUp(OpenedAhead& opened) {
  opened.Close();
  probes_->ReleaseOpening();
}

void StatBatch::CloseOpened() {
  for (std::size_t i = 0; i < count_; ++i) {
    if (slots_[i].opened.Valid()) GiveUp(slots_[i].opened);
  }
}

StatBatch::Slot& StatBatch::Ready(std::size_t index) {
  Slot& slot = slots_[index];
  unsigned spins = 0;
  while (!slot.described.load(std::memory_order_acquire)) {
    // While the helper finishes the slot it claimed, slots nobody has claimed,
    // this one or later ones, are described here.
    if (nextClaim_.load(std::memory_order_relaxed) < count_ && DescribeNext(walker_)) continue;
    // Every slot is claimed: the helper finishes this one within one query.
    // Yield only if it seems not to be running.
    if (++spins < kSpinsBeforeYield) {
      CpuRelax();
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

bool StatHelper::WorthSharing(std::size_t count) { return count >= kWorthSharing; }

bool StatHelper::WorthOwnDescriptors(std::size_t count) { return count >= kWorthOwnDescriptors; }

void StatHelper::Offer(StatBatch& batch) {
  if (!WorthSharing(batch.Count())) return;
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

void StatHelper::AwaitOfferAwake() {
  const auto until = std::chrono::steady_clock::now() + kAwakeBetweenBatches;
  for (unsigned spins = 1;; ++spins) {
    if (offered_.load(std::memory_order_relaxed) != nullptr) return;
    if (spins % 64 == 0 && std::chrono::steady_clock::now() >= until) return;
    CpuRelax();
  }
}

void StatHelper::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (!stopping_ && offered_.load(std::memory_order_relaxed) == nullptr) {
      lock.unlock();
      AwaitOfferAwake();
      lock.lock();
    }
    wake_.wait(lock, [&] { return stopping_ || offered_.load(std::memory_order_relaxed) != nullptr; });
    if (stopping_) return;
    StatBatch& batch = *offered_.load(std::memory_order_relaxed);
    ++batch.helpersInside_;
    lock.unlock();
    const StatBatch::Directories directories = batch.HelperDirectories();
    // Switch to a newer batch (a subdirectory being entered) as soon as one is offered.
    while (offered_.load(std::memory_order_relaxed) == &batch &&
           batch.DescribeNext(directories)) {
    }
    lock.lock();
    --batch.helpersInside_;
    if (offered_.load(std::memory_order_relaxed) == &batch) {
      offered_.store(nullptr, std::memory_order_relaxed);
    }
    left_.notify_all();
  }
}
