// Status queries of a directory listing shared between the thread that walks the
// tree and one helper thread, so that on a machine with two cores the queries of
// a large directory run on both. Entries still come out one at a time and in
// listing order; nothing is kept beyond the batch that getdents returned.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "job/filesystem_port.h"
#include "platform/posix_support.h"

// Bytes of getdents records a listing reads at a time.
inline constexpr std::size_t kListingBufferBytes = 32 * 1024;

// Reads the next getdents64 records of the open `directory` into `buffer` (of
// kListingBufferBytes), again when interrupted: the bytes read, 0 at the end,
// -1 with errno set.
ssize_t ReadRecords(int directory, char* buffer);

// Calls `each` with every record of the first `bytes` bytes of `buffer` but
// "." and "..", in order, until it returns false; false then.
template <typename Each>
bool ForEachRecord(const char* buffer, ssize_t bytes, Each each) {
  for (std::size_t offset = 0; offset < static_cast<std::size_t>(bytes);) {
    const auto& record = *reinterpret_cast<const struct dirent64*>(buffer + offset);
    offset += record.d_reclen;
    if (std::strcmp(record.d_name, ".") == 0 || std::strcmp(record.d_name, "..") == 0) continue;
    if (!each(record)) return false;
  }
  return true;
}

// Fills `entry` for `path` relative to the open `directory`, shown as `name`.
// `type` is the kind getdents reported (DT_UNKNOWN when not known): a link is
// followed to its target and marked; one whose target is missing is listed as an
// empty file with no stamp. False when the entry has vanished meanwhile.
bool DescribeEntry(int directory, const char* path, const char* name, unsigned char type,
                   DirEntry& entry);

// What ProbeFile answers for the entry `name` of the open directory `directory`
// beneath the confined root: the entry itself, never looked through. `missing`
// tells whether nothing at all has that name, `isDirectory` whether it is a
// directory.
FileStatus ProbeEntry(int directory, const char* name, bool& missing, bool& isDirectory);

// A file the destination lacks, opened while its listing was described: the
// source open for reading with its status, and an unnamed temporary beside its
// destination with the source's permission bits. Whoever copies it takes the
// descriptors; the rest are closed with their batch (an unnamed temporary
// then vanishes).
struct OpenedAhead {
  int source = -1;
  int temporary = -1;
  // The source's status when it was opened; the temporary was made with its
  // permission bits.
  struct stat status {};
  // Bytes at the start of the temporary that hold the source's already (see
  // posix_ahead_filler.h).
  std::int64_t filled = 0;
  bool Valid() const { return source >= 0 && temporary >= 0; }
  void Close();
};

// Destination statuses queried ahead by the copy pass's listing, handed to the
// probe that follows each listed file, or to the directory test that follows
// each listed directory. A status is used only for the path it
// was queried for and only once. A file found there is trusted only when
// nothing was written in its directory after the query: a copy into a
// directory of a file system that ignores case can change what a later name
// finds there.
class ProbesAhead {
 public:
  // A destination directory whose files are probed ahead, and the writes
  // made in it. Directories are entered as their listings open and left as
  // they close, innermost last.
  struct Beside {
    explicit Beside(const std::string& text) : text(text) {}
    const std::string& text;
    std::atomic<std::uint64_t> writes{0};
  };
  void Enter(Beside& beside) { entered_.push_back(&beside); }
  void Leave(Beside& beside) { EraseLast(entered_, &beside); }

  // Counts a change at `path`, once it is complete: in the entered directory
  // that holds it, or in every directory when none does.
  void NoteWrite(const std::string& path);
  // Notes a change at `path` when it goes out of scope, after the change is complete.
  struct WriteScope {
    ProbesAhead& probes;
    const std::string& path;
    ~WriteScope() { probes.NoteWrite(path); }
  };
  // The writes that count for statuses queried in `beside`; read before a query.
  std::uint64_t Writes(const Beside& beside) const {
    return beside.writes.load(std::memory_order_acquire) +
           writesElsewhere_.load(std::memory_order_acquire);
  }

  // Offers `status` of `beside` + "/" + `name` (`isDirectory`: a directory),
  // queried after `writes` changes, to the next probe or directory test, and
  // `opened` (or null), the files opened ahead for copying `sourceDirectory` +
  // "/" + `name` there, to the next copy. The texts and `opened` must stay
  // until Withdraw.
  void Post(const Beside& beside, const char* name, const FileStatus& status, bool isDirectory,
            std::uint64_t writes, const std::string& sourceDirectory, OpenedAhead* opened);
  void Withdraw() { posted_ = false; openedPosted_ = false; }
  // The posted status when `path` is the posted one and still current.
  bool Take(const std::string& path, FileStatus& status);
  // True when `path` is the posted one, found a directory, and nothing was
  // written beside since. A name found otherwise is asked again: a directory
  // made there meanwhile must not be made once more.
  bool TakeDirectory(const std::string& path);
  // The files opened ahead for copying `source` to `destination` when those are
  // the posted paths; the caller takes over their descriptors.
  OpenedAhead* TakeOpened(const std::string& source, const std::string& destination);

  // Counts a file about to be opened ahead; false when enough are open
  // already. Every listing level of a deep walk holds its own, and the walk
  // itself must never run short of descriptors.
  bool ReserveOpening();
  // Uncounts one, once its descriptors are closed or taken by a copy.
  void ReleaseOpening() { opening_.fetch_sub(1, std::memory_order_relaxed); }

  // Whether unnamed temporaries may be made ahead: false once the destination
  // file system refused one (the copy then finds its own way).
  bool UnnamedAllowed() const { return unnamedAllowed_.load(std::memory_order_relaxed); }
  void RefuseUnnamed() { unnamedAllowed_.store(false, std::memory_order_relaxed); }
  void AllowUnnamed(bool allowed) { unnamedAllowed_.store(allowed, std::memory_order_relaxed); }

 private:
  // True when `path` is `directory` + "/" + the posted name.
  bool IsPosted(const std::string& path, const std::string& directory) const;

  std::vector<Beside*> entered_;
  // Writes in no entered directory; they count for all.
  std::atomic<std::uint64_t> writesElsewhere_{0};
  std::atomic<bool> unnamedAllowed_{true};
  std::atomic<int> opening_{0};
  // What the walk posts for every entry, on a cache line of its own: the
  // helper reads the fields above for every entry it describes.
  alignas(64) bool posted_ = false;
  bool openedPosted_ = false;
  const Beside* beside_ = nullptr;
  const std::string* sourceDirectory_ = nullptr;
  const char* name_ = nullptr;
  FileStatus status_;
  bool postedDirectory_ = false;
  std::uint64_t postedWrites_ = 0;
  OpenedAhead* opened_ = nullptr;
};

// One getdents batch: a slot per record, described by whichever thread claims it.
class StatBatch {
 public:
  struct Slot {
    // The flags beside the name and type that the walk writes, so that the
    // claiming thread's answer and the walk's reading of it touch as few cache
    // lines as they need.
    const char* name = nullptr;  // inside the getdents buffer
    unsigned char type = 0;      // d_type
    std::atomic<bool> described{false};
    bool present = false;        // false when the entry vanished before its query
    // Whether `beside` holds the probe of the entry's namesake beside (when the
    // batch has one), queried after `besideWrites` writes at the destination;
    // `besideIsDirectory` when that namesake is a directory.
    bool besideQueried = false;
    bool besideIsDirectory = false;
    DirEntry entry;
    FileStatus beside;
    std::uint64_t besideWrites = 0;
    OpenedAhead opened;
  };

  // The open directories a thread queries through: the listed one and the
  // destination directory beside it (-1: none). Each thread has descriptors of
  // its own: queries through one descriptor from two cores would contend for
  // its reference count on every call.
  struct Directories {
    int listed = -1;
    int beside = -1;
  };

  // Prepares `count` slots for records of the listed directory; the caller then
  // fills each slot's name and type. With a directory beside, each entry's
  // namesake there is probed too, in `beside` of `probes`. With
  // `helperOwnDescriptors` the helper queries through descriptors of its own
  // (see HelperDirectories); else through the walker's. A batch is reused only
  // for the same directories.
  void Reset(const Directories& walker, bool helperOwnDescriptors, std::size_t count,
             ProbesAhead* probes = nullptr, const ProbesAhead::Beside* beside = nullptr);
  Slot& At(std::size_t index) { return slots_[index]; }
  std::size_t Count() const { return count_; }

  // Claims the next slot nobody has claimed and describes it through
  // `directories`; false when every slot is claimed already or the batch was
  // withdrawn.
  bool DescribeNext(const Directories& directories);
  // Slot `index` once it is described, describing unclaimed slots up to it here.
  Slot& Ready(std::size_t index);
  // Closes what was opened ahead and not taken; only once the helper left the batch.
  void CloseOpened();

 private:
  friend class StatHelper;
  // The directories the helper queries through. Its own descriptors are
  // opened by the helper itself on its first visit, sparing the walk the
  // opens, and kept for the batch's later uses.
  Directories HelperDirectories();

  Directories walker_;
  bool helperOwnDescriptors_ = false;
  UniqueFd helperListed_;
  UniqueFd helperBeside_;
  ProbesAhead* probes_ = nullptr;
  const ProbesAhead::Beside* beside_ = nullptr;
  std::size_t count_ = 0;
  std::size_t capacity_ = 0;
  std::unique_ptr<Slot[]> slots_;
  // Opens the source and a temporary beside for `slot`, within the limit.
  void OpenAhead(const Directories& directories, Slot& slot);
  // Closes what `opened` holds and uncounts it.
  void GiveUp(OpenedAhead& opened);

  // Written by both threads at every claim: on a cache line of its own, so
  // that the fields read at every claim above are not fetched anew each time.
  alignas(64) std::atomic<std::size_t> nextClaim_{0};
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

  // True when a batch of `count` entries is worth sharing with the helper.
  static bool WorthSharing(std::size_t count);
  // True when the helper should query a batch of `count` entries through
  // descriptors of its own: opening them costs more than the contention over
  // shared ones in a small batch.
  static bool WorthOwnDescriptors(std::size_t count);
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
