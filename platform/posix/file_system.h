// PosixFileSystem: the FileSystemPort on Linux.
//
// Paths are bytes and "/" is the only separator (a backslash is an ordinary name
// character). Paths of any length work: longer ones are reached piece by piece
// with the *at calls. The listing pattern of a directory is the directory itself.
//
// Listing entries carry the attribute word of filesystem_port.h; "." and ".." are
// never marked hidden, being the directories themselves. A symbolic link is listed
// with the status of its target and the link bit; a link whose target is missing
// is listed as a file of size 0 with no stamp.
//
// After ConfineWritesBeneath(root), every path strictly below root (by its text)
// that is made, set, probed, tested as a directory or copied to is reached from
// the open root without following any link: a link where a directory is needed
// reads as missing and cannot be made, everything below it fails, and a link in
// place of a file is replaced by the copy itself while its target stays as it is.
//
// A copy is written to a temporary file beside the destination (unnamed where the
// file system allows, else hidden as ".tervik-<hex>.tmp") and put in place by a
// rename only when complete. A source that is written to while it is copied fails
// the copy with EBUSY: the result would be neither its old nor its new content.
// While the copy pass copies a large file, the next large file of the same
// listing may already be filled into its unnamed temporary on another thread
// (ahead/ahead_filler.h); its copy goes on from there. Where the destination's
// requests wait, small files it lacks are copied whole into their temporaries
// ahead (ahead/copies_ahead.h), and the copy only puts them in place. Everything done ahead of
// the walk is described in ahead/work_ahead.h and turned off by one option.
//
// Below the root, every name claimed in a destination directory (by a probe, a
// directory test, a directory made or a copy) is remembered while the walk is in
// that directory (settled_names.h); a second name that the file system takes
// for one of them and that reaches its entry is refused with NameTaken.
//
// Run by root or with the right to change owners (CAP_CHOWN), a copy and a
// directory made get the source's owner and group; where the destination cannot
// hold them, they keep the run's own, and that is no failure.
//
// A run whose access the system checks (not root) keeps a destination directory
// that it needs to write into wide enough for that while it does: one it made
// with a mode that keeps its owner out, and an existing one it may change the
// mode of but not write or search into. Each gets its mode back as soon as the
// walk has left it (its source's listing beside it ends), and the rest when this
// object ends; a run killed meanwhile leaves a record that the next run takes
// over (closed_directories.h, held_modes.h).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "job/filesystem_port.h"
#include "platform/posix/ahead/work_ahead.h"
#include "platform/posix/closed_directories.h"
#include "platform/posix/confined_root.h"
#include "platform/posix/copy_steps.h"
#include "platform/posix/durable_writes.h"
#include "platform/posix/settled_names.h"
#include "platform/posix/temporary_file.h"
#include "platform/posix/tuning.h"

// Calls `each` with every name the open directory `directory` lists, "." and
// ".." left out; false when it cannot be read.
bool ReadNamesOf(int directory, const std::function<void(std::string_view)>& each);

class PosixFileSystem : public FileSystemPort {
 public:
  // The fallbacks for older kernels and other file systems can be chosen on
  // purpose, so that they are exercised where the preferred calls work.
  struct Options {
    bool useOpenat2 = true;           // false: walk below the root with openat
    bool useUnnamedTemporary = true;  // false: copy into a named hidden temporary
    // The defaults of the limits below, and why they are what they are, are
    // in tuning.h.
    // Files of at least this size that the destination lacks are filled ahead
    // while the file before them is copied (see ahead/ahead_filler.h).
    std::int64_t fillAheadFrom = tuning::kFillAheadFrom;
    // Where the destination's requests wait, files up to this size that it
    // lacks are copied whole ahead, many at once, and the walk only puts them
    // in place (see ahead/copies_ahead.h); -1: never.
    std::int64_t copyAheadUpTo = tuning::kCopyAheadUpTo;
    // false: nothing is done ahead of the walk on another thread (see
    // ahead/work_ahead.h); the results are the same.
    bool workAhead = true;
    // A listing's status query that takes longer than this counts as waiting:
    // more threads then keep queries of its batch in flight (see
    // ahead/stat_helper.h). Tests set 0 to run them on a local disk.
    std::chrono::microseconds waitingQuery = tuning::kWaitingQuery;
    // Making a directory that takes longer than this counts as waiting too,
    // when the one made before it did as well (the run's first, when it took
    // longer than `waitingQuery`): the listing beside a
    // directory the run has just made asks nothing of it, and is judged by
    // this instead. A local disk makes one in ten to forty microseconds (a
    // busy one now and then in a few hundred, rarely twice in a row); a FUSE
    // file system on a local device (exFAT, NTFS) takes a hundred, three
    // requests that each wait for its reply; a share takes milliseconds.
    std::chrono::microseconds waitingDirectoryMade = tuning::kWaitingDirectoryMade;
    // Where making each of the first two directories took at least this long
    // (a round trip over a network), small files copied ahead are made in
    // staging directories (see ahead/staging_directories.h), where they wait
    // for no change of the directory they go to. A FUSE file system on a
    // local device makes one in about a hundred microseconds, answering one
    // request at a time: there moving files across directories only costs
    // requests. Its makings take a millisecond only while requests ahead
    // queue in front of them, which is why one slow making is not enough.
    std::chrono::microseconds stagingFrom = tuning::kStagingFrom;
  };

  PosixFileSystem() : PosixFileSystem(Options{}) {}
  explicit PosixFileSystem(Options options);
  // Gives the directories whose modes were held back (see SetAttributes) their modes.
  ~PosixFileSystem() override;

  // What Beep does when no sound server plays the tone (for example ring the
  // window's bell). Empty: nothing.
  void SetBellFallback(std::function<void()> fallback) { bellFallback_ = std::move(fallback); }

  // Starts reading the listings of the tree at `source` on the pool's threads,
  // for a survey about to walk it while the caller is still busy elsewhere (the
  // window starting up). ListEntries then hands out those listings, as old as
  // the moment they were read, while the walk asks for them in the order they
  // were read (depth first, `destination` never entered); anything else, and
  // the first ListEntriesBeside, ends it. See ahead/tree_reader.h. Nothing
  // when work ahead is off.
  void ListAhead(const NativeString& source, const NativeString& destination) {
    workAhead_.StartSurvey(source, destination);
  }
  // The work done ahead, for tests to read its counts.
  const WorkAhead& WorkDoneAhead() const { return workAhead_; }

  NativeString AllEntriesPattern(const NativeString& dir) const override { return dir; }
  NativeString ToLongPath(const NativeString& path) const override { return path; }
  std::unique_ptr<DirectoryListing> ListEntries(const NativeString& pattern) override;
  OperationError ListingFailure() const override { return listingFailure_; }
  // Each entry carries its place. With work ahead on, the entries' namesakes
  // in `destinationDir` are probed while the entries are described (or read
  // ahead, ahead/tree_reader.h), and files it lacks opened for their copy,
  // when that directory lies at or below the confined root; the calls naming
  // an entry's place take that work.
  std::unique_ptr<DirectoryListing> ListEntriesBeside(const NativeString& pattern,
                                                      const NativeString& destinationDir) override;

  bool IsExistingFile(const NativeString& path) override;
  bool IsExistingDirectory(const NativeString& path, const ListingPlace& place = {}) override;
  // Links followed, also below the confined root: the identity only guards the
  // walk against the destination root and link cycles, and nothing is written.
  FileIdentity IdentityOf(const NativeString& path) override;

  OperationError MakeDirectoryPath(const NativeString& path) override;
  OperationError MakeDirectory(const NativeString& path) override;
  // Sets the permission bits carried in bits 20 to 31 of `attributes`. A directory
  // mode that would keep its owner from making entries in it (no write or search
  // permission) is held back until the walk has left the directory, unless
  // running as root: the copy pass fills a directory after giving it its
  // attributes.
  OperationError SetAttributes(const NativeString& path, std::uint32_t attributes) override;
  // Links followed at the source; the destination directory itself is changed.
  void CopyOwnership(const NativeString& source, const NativeString& destination) override;
  void ConfineWritesBeneath(const NativeString& root) override;

  FileStatus ProbeFile(const NativeString& path, const ListingPlace& place = {}) override;
  OperationError CopyWithProgress(const NativeString& source, const NativeString& destination,
                                  CopyProgressListener& listener,
                                  const ListingPlace& place = {}) override;

  // See durable_writes.h for what a flush takes and where.
  OperationError FlushWrites(FlushProgressListener& listener) override;

  // The system's text; a code the system does not know gives its "Unknown error N".
  NativeString ErrorText(const OperationError& error) override;

  // A sine tone through the sound server (PulseAudio or PipeWire), with its client
  // library opened only when a server seems to be there; otherwise the bell
  // fallback.
  void Beep(int frequency, int milliseconds) override;
  TimeOfDay LocalTimeOfDay() override;

 private:
  // A name below the root to claim for this run in settled_.
  struct ClaimRequest {
    const std::string& path;
    // Whether the name reaches an entry now.
    bool exists = false;
    // The open directory holding it, when known; -1: reached from the root.
    int parent = -1;
    // When given, told whether another name claimed there may be the same
    // name to a file system that folds case or form.
    bool* foldsLikeAnother = nullptr;
  };
  // Claims `request`'s name; false when the name is refused.
  bool Claim(const ClaimRequest& request);
  // The directory where `path` is created or replaced and its last component:
  // beneath the root when confined, otherwise the plain parent with links
  // followed. Returns -1 with errno set; `owned` keeps an unconfined descriptor open.
  int ParentForWriting(const std::string& path, std::string& name, UniqueFd& owned);
  // Makes the directory `path`; 0 or the error code.
  int MakeOneDirectory(const std::string& path);
  // The directory holding the source `path` (links followed) and the last
  // component in `name`: AT_FDCWD, or a descriptor kept open for the next file
  // of the same directory, so that a file is opened without walking its whole
  // path again. -1 with errno set when the directory cannot be opened.
  int SourceParent(const std::string& path, std::string& name);
  // Opens the source `path` for reading into `from`.
  OperationError OpenSource(const std::string& path, UniqueFd& from);
  // The status of the open source `from`; a failure unless it is a regular file.
  static OperationError StatusOfSource(int from, struct stat& status);
  // Gives `path` the permission bits `mode`; returns 0 or the error code.
  int ApplyMode(const std::string& path, mode_t mode);
  // The status of `path`: links followed, except beneath the confined root,
  // where the entry itself is queried. False with errno set when it fails.
  bool StatusForQuery(const std::string& path, unsigned mask, struct statx& status);
  // The live listing both public listing calls open; `destinationDir` may be
  // empty.
  std::unique_ptr<DirectoryListing> OpenListing(const NativeString& pattern,
                                                const NativeString& destinationDir);
  // Shares the source's extents with the target where the file system can;
  // false when the content must be copied.
  bool TryClone(int source, dev_t sourceDevice, int target);
  // What CopyInto copies, and where to.
  struct CopyRequest {
    // The open source, and its status as read when it was opened.
    int source = -1;
    const struct stat& sourceStatus;
    // The open directory the copy goes into, under `name`.
    int parent = -1;
    const std::string& name;
    // The whole path when it lies below the root (its name is then settled),
    // else empty.
    const std::string& destination;
    // Nothing is there under the name: a named temporary goes in place
    // without asking.
    bool foundMissing = false;
  };
  // Copies `request`'s source, telling `listener`, through the temporary of
  // the copy prepared `ahead` when it holds one (made when the source's
  // status was read; its first `filled` bytes hold the source's already, or
  // the whole copy when `finished`), else a new temporary. EBUSY when the
  // source changed meanwhile; NameTaken when the name reaches what another
  // name of this run settled.
  OperationError CopyInto(const CopyRequest& request, CopyProgressListener& listener,
                          PreparedCopy ahead = PreparedCopy());
  // Whether a file made now in `parent` (the directory of `destination`, a
  // path below the root) belongs to `sourceStatus`'s owner and group already.
  bool OwnedLikeSource(int parent, const std::string& destination,
                       const struct stat& sourceStatus);
  // What a copy into `parent` (the directory of `destination`) must see to,
  // judged once per destination directory as the walk's copies go through.
  struct DestinationFacts {
    bool known = false;
    std::string directory;
    DurableWrites::CopyRules rules;
  };
  const DestinationFacts& FactsOfDestination(int parent, const std::string& destination);
  // Flushes the copies whose stamps wait and gives them their stamps, behind
  // the walk; a failure is kept for the end of the run.
  void SettleHeldStamps();
  // Gives the temporary `target` of `request`'s copy its owner, permission
  // bits and times as `stamps` orders, and hears whether the file system took
  // every write; for one copied ahead (`ahead`), only what was left to do.
  OperationError FinishTemporary(int target, const CopyRequest& request, const PreparedCopy& ahead,
                                 const StampOrder& stamps, const DestinationFacts& facts);
  // Puts the finished `temporary` in place under `request`'s name, flushed
  // first or holding its stamp for a flush as `stamps` orders.
  OperationError PutInPlace(TemporaryFile& temporary, const CopyRequest& request,
                            const StampOrder& stamps);
  // Copies `source` of `layout` into `target` from their current positions,
  // `total` bytes in, until `total` reaches `sourceStatus`'s size (or, read to
  // its end, the source ends), telling `listener`; 0 or the error code.
  int CopyContent(int source, const struct stat& sourceStatus, ContentLayout layout, int target,
                  std::int64_t& total, CopyProgressListener& listener);

  ThreadRole walk_{"the walk's thread"};  // bound by its first hand-over call (thread_role.h)
  Options options_;
  // The directory of the last source copied, by its text.
  std::string sourceParentText_;
  UniqueFd sourceParent_;
  // The process's file creation mask, read once at construction.
  mode_t umask_ = 022;
  // Whether this run may give its copies their sources' owners: root, or the
  // capability to change owners; decided once.
  bool mayChangeOwners_ = false;
  // The source directories being listed, innermost last.
  OpenDirectories openDirectories_;
  // The source device whose files the file system refused to clone.
  std::optional<dev_t> cloneRefusedDevice_;
  ConfinedRoot confined_;
  // Everything done ahead of the walk (ahead/work_ahead.h); it reads through
  // the members above, declared before it so that they outlive its threads.
  WorkAhead workAhead_;
  std::function<void()> bellFallback_;
  // The names settled in the destination directories the walk is in.
  SettledNames settled_{walk_};
  // Who owns a file made in the directory of the last copy, by its text.
  struct NewFileOwner {
    bool known = false;
    std::string directory;
    uid_t user = 0;
    gid_t group = 0;
  } newFileOwner_;
  // The facts of the directory of the last copy, by its text.
  DestinationFacts destinationFacts_;
  // What the run's writes need to reach the device, and the copies whose
  // stamps wait for a flush.
  DurableWrites durable_{walk_};
  // Whether the run wrote anything that a flush must carry to the device.
  bool wroteAnything_ = false;
  // The first failure of a flush made during the walk, reported at the end.
  int walkFlushFailure_ = 0;
  // Why the last listing that came back null could not be opened.
  OperationError listingFailure_;
  // The destination the last probe found no file at (nothing, a directory or
  // a link), below the root: the copy that follows it puts its file there
  // without asking again, unless another name of the run may be the same
  // name to the file system.
  std::string probedWithoutFile_;
  // The directory MakeDirectory made last below the root, with the mode and
  // owner it got, as the file system answered the making (the status it
  // keeps, not asked anew): one that has its source's already is not changed
  // again, which on a share saves a round trip each. Forgotten once either is
  // set.
  struct MadeDirectory {
    std::string path;
    bool known = false;
    mode_t mode = 0;
    uid_t user = 0;
    gid_t group = 0;
  } madeDirectory_;
  // Destination directories held open to the run while the walk fills them;
  // what the system lets the run do is decided once, at construction. It
  // reaches the destination through confined_, declared before it.
  ClosedDirectories closedDirectories_;
  // The local time of day of the last whole second the clock was read in.
  std::int64_t clockSecond_ = -1;
  TimeOfDay clockTime_;
  // Buffer of the read/write copy, made at its first use.
  std::unique_ptr<char[]> copyBuffer_;
};
