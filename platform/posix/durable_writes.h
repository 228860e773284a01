// What it takes on Linux for a run's writes to survive a power cut or an
// unplug of the destination device.
//
// The kernel keeps written data in memory and puts it on the device later, in
// an order of its own. Two promises follow from that:
//
// - A finished run is on the device. Before the run reports its outcome,
//   every file system at or below the destination root is flushed: syncfs,
//   and for a FUSE file system kept by a daemon on a local device or image
//   (exfat-fuse, ntfs-3g, fusefat), an fsync of that device too, since syncfs
//   does not reach a device the kernel does not know the file system is on.
//   A normal user who may not open the device gets a flush of every file
//   system (sync) instead.
//
// - A cut run is never mistaken for a finished one. A file under its real name
//   with its source's size and stamp is taken for up to date by every later
//   run, so such a name must never show over content that is not on the
//   device yet. XFS and btrfs give that by their order: a file's size on the
//   device grows only as its data is written, so a cut leaves it shorter than
//   its source and out of date. ext4 gives it only with data=journal: in its
//   default mode new data goes into unwritten extents and the size may be
//   committed first (a cut leaves zeros under the right size and stamp).
//   FAT, exFAT and NTFS keep no order at all. On all of those a copy goes in
//   place with a stand-in stamp from early 1980, older than any real source,
//   writable for its owner, and gets its own stamp and mode only after a
//   flush of a whole batch of such copies (settled behind the walk, one batch
//   at a time): a cut before that leaves names that read as out of date,
//   and the next run copies them again. A source stamped so early that no
//   older stamp exists is flushed before it goes in place, alone, and so is
//   every copy to fusefat (see CopyRules).
//   On a network share (NFS, SMB, sshfs) what the server has acknowledged is
//   out of the client's hands; a copy there needs no flush of its own.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include "job/filesystem_port.h"
#include "platform/posix/thread_role.h"
#include "platform/posix/support.h"

// A flush to carry out: the file systems to flush, each reached through an
// open descriptor on it, and the copies whose stamps wait for that flush.
// Self-contained, so that it can be carried out on a thread of its own.
struct FlushPlan {
  struct FileSystem {
    UniqueFd anyFile;  // a descriptor on the file system
    // The devices or image files a FUSE daemon keeps it on, to fsync as well;
    // empty where syncfs reaches the device.
    std::vector<std::string> daemonDevices;
    // A FUSE file system whose daemon could not be seen: every file system
    // is flushed for it.
    bool daemonUnseen = false;
  };
  struct StampDue {
    UniqueFd file;
    timespec times[2]{};
    // The permission bits it gets with its stamp, when it is to be read-only:
    // until then it stays writable for its owner, so that a copy that a cut
    // or an Abort left with its stand-in can be replaced by the next run.
    bool modeWaits = false;
    mode_t mode = 0;
  };
  std::vector<FileSystem> fileSystems;
  std::vector<StampDue> stamps;
  // Whether the stamps are flushed as well. During the walk they need not be:
  // a stamp that a cut loses only sends its file to be copied again, and the
  // next flush carries it.
  bool flushStampsToo = false;

  // Flushes every file system, then gives each copy its stamp (and flushes
  // once more for those, when asked to). 0 or the first error met.
  int CarryOut();
};

// When a copy on a file system gets which stamp, and whether its content is
// flushed before its name shows: the rules above, for one copy.
struct StampOrder {
  timespec source[2]{};   // the source's access and last-write times
  timespec standIn[2]{};  // what the copy shows until its batch is flushed
  // It goes in place with the stand-in and waits for its batch's flush.
  bool standsIn = false;
  // Its content is flushed before it goes in place (no stand-in serves).
  bool flushedFirst = false;
  // Its times are given only once it is in place (fusefat keeps no others).
  bool timesAfterPlacing = false;

  // The times the temporary gets before it goes in place.
  const timespec* Before() const { return standsIn ? standIn : source; }
  // For a copy of `source` to a file system that keeps no order of data
  // before names (`stampWaitsForFlush`), or that trusts no stand-in stamp
  // (`flushesEachCopy`).
  static StampOrder For(const struct stat& source, bool stampWaitsForFlush, bool flushesEachCopy);
};

// Carries out `plan` on a thread of its own, telling `listener` first and then
// every tuning::kFlushProgressEvery (tuning.h) what the system still holds to
// write. ECANCELED when the listener stops the waiting: before the start
// nothing is flushed; later the flush goes on without anyone waiting for it.
// Hand-over: the walk's thread makes the plan (DurableWrites::FinalFlush,
// checked) and waits here; the flushing thread owns the plan from its start
// and shares only `done` and `result`, under the record's lock.
int CarryOutTelling(FlushPlan plan, FlushProgressListener& listener);

// Whether a copy made in the open directory `directory` must keep a stand-in
// stamp until its content is flushed. Asks the system every time; for the
// threads that copy ahead, once per directory.
bool StampWaitsForFlushOn(int directory);

// The walk's alone: every call below is checked in Debug builds to run on the
// walk's thread; the threads that copy ahead ask StampWaitsForFlushOn instead.
class DurableWrites {
 public:
  explicit DurableWrites(ThreadRole::Ref walk) : walk_(walk) {}
  // Waits for a batch still being settled.
  ~DurableWrites();
  DurableWrites(const DurableWrites&) = delete;
  DurableWrites& operator=(const DurableWrites&) = delete;

  // What a copy made in the open directory `directory` must see to, judged
  // once per file system: whether closing it can report a failed write;
  // whether it keeps a stand-in stamp until its content is flushed (see
  // above); whether it is flushed before it goes in place instead (a FUSE
  // file system kept on a device its mount does not name, fusefat, whose
  // daemon writes a renamed file's entry with the time of its last write, so
  // that no stand-in stamp can be trusted to come first).
  struct CopyRules {
    bool closeReports = true;
    bool stampWaitsForFlush = true;
    bool flushesEachCopy = false;
  };
  CopyRules RulesFor(int directory);


  // Keeps the copy `file` (in place, with its stand-in stamp) for its real
  // times `times` until the next flush; true when the batch is full (see
  // tuning::kMostHeldStamps) and should be settled now.
  bool HoldStamp(UniqueFd file, const timespec times[2], std::int64_t bytes,
                 const mode_t* finalMode = nullptr);
  bool HoldsStamps() const {
    AssertOn(walk_, "DurableWrites::HoldsStamps");
    return !held_.empty();
  }
  // A plan that flushes the file systems of the copies held (and the one
  // holding `alsoFlush`, when given) and then gives them their stamps; they
  // are held no more.
  FlushPlan SettleHeldStamps(int alsoFlush = -1);

  // Settles the copies held on a thread of its own while the walk goes on,
  // once the batch before has been settled: the device writes one batch while
  // the walk copies the next. 0, or the first failure of a batch settled so
  // far, which is reported once.
  int SettleHeldStampsBehind();
  // Waits for the batch being settled behind the walk; its failure, or 0.
  int AwaitSettling();

  // A plan for the end of a run: every file system at or below the root open
  // as `root` (none when -1), then the stamps still held.
  FlushPlan FinalFlush(int root);

 private:
  struct FileSystemFacts {
    CopyRules rules;
    std::vector<std::string> daemonDevices;
    bool daemonUnseen = false;
  };
  const FileSystemFacts& FactsOf(int fd, dev_t device);
  // Asked of the system, for the file system holding `fd`, on `device`.
  static FileSystemFacts FactsAsked(int fd, dev_t device);
  friend bool StampWaitsForFlushOn(int directory);
  // Adds the file system holding `fd` to `plan`, once.
  void AddFileSystem(FlushPlan& plan, int fd, dev_t device, std::vector<dev_t>& added);

  [[no_unique_address]] const ThreadRole::Ref walk_;
  std::map<dev_t, FileSystemFacts> facts_;
  struct HeldStamp {
    FlushPlan::StampDue due;
    dev_t device = 0;
  };
  std::vector<HeldStamp> held_;
  std::int64_t heldBytes_ = 0;
  // The batch being settled behind the walk, and what its thread found.
  std::thread settling_;
  int settlingError_ = 0;
};
