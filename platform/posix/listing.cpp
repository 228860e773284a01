// Directory listings on Linux: entries streamed from getdents64 with one status
// query each, relative to the open directory, so that a huge directory is never
// held in memory and a deep one is never reached by its whole path again.
#include <dirent.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>

#include "platform/posix/ahead/work_ahead.h"
#include "platform/posix/entry_status.h"
#include "platform/posix/file_system.h"
#include "platform/posix/path_text.h"
#include "platform/posix/support.h"

namespace {

// The entries of an open directory: "." and ".." first, whatever order the file
// system gives them in, then the rest as getdents64 returns them. The status
// queries of each getdents batch are shared with the helper thread. A listing
// beside a destination directory marks each entry with its place (this
// listing and the entry's index), which the calls about the entry name to
// find the work done ahead for it.
class DirectoryStream : public DirectoryListing {
 public:
  // The services of the file system object a listing works with.
  struct Collaborators {
    // The source directories being listed, which this one joins while it lasts.
    OpenDirectories& open;
    StatHelper& helper;
    // Where what is done ahead for each entry is posted.
    ProbesAhead& probes;
    AheadFiller& filler;
    // Closes the copies put in place from here once the listing ends.
    OldVersionReleaser& releaser;
    // The walk's thread, the only one that reads the listing.
    ThreadRole::Ref walk;
  };
  // The destination directory beside the listed one, for the copy pass.
  struct Beside {
    // Open where each listed entry's namesake is probed ahead; invalid: none is.
    UniqueFd directory;
    std::string text;
    // The run has just made it, so it is taken to hold nothing; `madeWaiting`
    // when making it took as long as a request that waits.
    bool madeEmpty = false;
    bool madeWaiting = false;
    // Each entry given carries its place, for the calls about it to name.
    bool marksPlaces = false;
  };

  // Lists the open `directory`, whose own text is `directoryText`.
  DirectoryStream(UniqueFd directory, std::string directoryText,
                  const Collaborators& collaborators, Beside beside,
                  SurveyedEntries::Directory surveyed)
      : marksPlaces_(beside.marksPlaces),
        surveyed_(surveyed),
        directory_(std::move(directory)),
        directoryText_(std::move(directoryText)),
        open_(collaborators.open),
        helper_(collaborators.helper),
        probes_(collaborators.probes),
        filler_(collaborators.filler),
        releaser_(collaborators.releaser),
        beside_(std::move(beside.directory)),
        besideText_(std::move(beside.text)),
        besideWrites_(besideText_, beside.madeEmpty, beside.madeWaiting),
        buffer_(new char[tuning::kListingBufferBytes]),
        batch_(collaborators.walk) {
    if (beside_.Valid()) probes_.Enter(besideWrites_);
    open_.Enter(directoryText_, directory_.Get());
  }
  ~DirectoryStream() override {
    probes_.Withdraw();
    helper_.Withdraw(batch_);
    CloseOpened();
    if (beside_.Valid()) probes_.Leave(besideWrites_);
    open_.Leave(directory_.Get());
    // The copies put in place from here and their sources are closed now.
    releaser_.ReleaseWaiting();
  }

  bool Next(DirEntry& entry) override {
    probes_.Withdraw();
    // The first batch goes to the helper before "." and ".." are described
    // here, so that its queries have begun by then.
    if (selfAndParentGiven_ == 0 && !RefillWhenDone()) ended_ = true;
    while (selfAndParentGiven_ < 2) {
      const char* name = selfAndParentGiven_++ == 0 ? "." : "..";
      if (DescribeEntry(directory_.Get(), name, name, DT_DIR, entry)) return Given(entry);
    }
    for (;;) {
      if (ended_ || !RefillWhenDone()) {
        ended_ = true;
        return false;
      }
      helper_.OfferAgain(batch_);
      StatBatch::Slot& slot = batch_.Ready(nextSlot_++);
      if (!slot.present) continue;
      if (filler_.WorthFilling(slot.prepared)) FillNext();
      entry = slot.entry;
      Given(entry);
      if (slot.besideQueried) {
        probes_.Post(besideWrites_, entry.place, slot.beside, slot.besideIsDirectory,
                     slot.besideWrites, &slot.prepared);
      }
      return true;
    }
  }

 private:
  // Marks `entry` with its place when this listing marks places; true.
  bool Given(DirEntry& entry) {
    entry.place = marksPlaces_ ? ListingPlace{this, given_} : ListingPlace{};
    ++given_;
    return true;
  }

  // True while the batch has entries left, reading the next one once it has none.
  bool RefillWhenDone() { return nextSlot_ < batch_.Count() || Refill(); }

  // Reads the next getdents batch and offers its queries to the helper.
  bool Refill() {
    helper_.Withdraw(batch_);
    CloseOpened();
    for (;;) {
      const ssize_t bytes = ReadRecords(directory_.Get(), buffer_.get());
      if (bytes <= 0) return false;
      std::size_t count = 0;
      ForEachRecord(buffer_.get(), bytes, [&](const struct dirent64&) { return ++count != 0; });
      if (count == 0) continue;
      const StatBatch::Directories walker{directory_.Get(), beside_.Get()};
      batch_.Reset(walker, StatHelper::WorthOwnDescriptors(count), count, &probes_,
                   &besideWrites_);
      std::size_t index = 0;
      ForEachRecord(buffer_.get(), bytes, [&](const struct dirent64& record) {
        StatBatch::Slot& slot = batch_.At(index);
        slot.name = record.d_name;
        slot.type = record.d_type;
        slot.surveyed =
            surveyed_.Reuse(recordsBefore_ + index, record.d_name, record.d_ino, slot.entry);
        ++index;
        return true;
      });
      recordsBefore_ += count;
      nextSlot_ = 0;
      helper_.Offer(batch_);
      return true;
    }
  }

  // While a large file is copied, the next entry, when it is a large file
  // opened ahead too, is filled beside it.
  void FillNext() {
    if (nextSlot_ >= batch_.Count()) return;
    StatBatch::Slot& next = batch_.Ready(nextSlot_);
    if (next.present && filler_.WorthFilling(next.prepared)) filler_.Fill(next.prepared);
  }

  // Closes what was opened ahead and not copied, once the filler let go of it
  // (a look at every slot that a run without large files need not take).
  void CloseOpened() {
    if (filler_.Started()) {
      for (std::size_t i = 0; i < batch_.Count(); ++i) {
        if (batch_.At(i).prepared.Valid()) filler_.TakeBack(batch_.At(i).prepared);
      }
    }
    batch_.CloseOpened();
  }

  const bool marksPlaces_;
  // What the survey described of this directory's entries, when it still serves.
  const SurveyedEntries::Directory surveyed_;
  std::size_t recordsBefore_ = 0;  // records in the batches before this one
  std::uint64_t given_ = 0;  // entries given so far
  UniqueFd directory_;
  std::string directoryText_;
  OpenDirectories& open_;
  StatHelper& helper_;
  ProbesAhead& probes_;
  AheadFiller& filler_;
  OldVersionReleaser& releaser_;
  UniqueFd beside_;
  std::string besideText_;
  // The writes in the directory beside, for the statuses queried there.
  ProbesAhead::Beside besideWrites_;
  std::unique_ptr<char[]> buffer_;
  StatBatch batch_;
  std::size_t nextSlot_ = 0;
  int selfAndParentGiven_ = 0;
  bool ended_ = false;  // getdents told the end, or failed
};

// The one entry of a listing whose pattern names something other than a directory.
class SingleEntry : public DirectoryListing {
 public:
  explicit SingleEntry(DirEntry entry) : entry_(std::move(entry)) {}
  bool Next(DirEntry& entry) override {
    if (given_) return false;
    given_ = true;
    entry = entry_;
    return true;
  }

 private:
  DirEntry entry_;
  bool given_ = false;
};

// A listing of the survey's, whose entries are kept for the copy pass as
// they are given.
class KeepingListing : public DirectoryListing {
 public:
  KeepingListing(std::unique_ptr<DirectoryListing> listing, SurveyedEntries& surveyed,
                 SurveyedEntries::Watched watched)
      : listing_(std::move(listing)), surveyed_(surveyed), watched_(watched) {}
  bool Next(DirEntry& entry) override {
    if (!listing_->Next(entry)) return false;
    if (entry.name == ".") {
      surveyed_.BeginDirectory(entry.identity, watched_);
    } else if (entry.name != "..") {
      surveyed_.Add(entry);
    }
    return true;
  }

 private:
  std::unique_ptr<DirectoryListing> listing_;
  SurveyedEntries& surveyed_;
  const SurveyedEntries::Watched watched_;
};

// A copy pass listing whose end is the walk leaving its destination directory:
// told once the listing and the work done ahead for it are gone, so that no
// write into that directory is left to come.
class LeavingListing : public DirectoryListing {
 public:
  LeavingListing(std::unique_ptr<DirectoryListing> listing, std::function<void()> left)
      : listing_(std::move(listing)), left_(std::move(left)) {}
  ~LeavingListing() override {
    listing_.reset();
    left_();
  }
  bool Next(DirEntry& entry) override { return listing_->Next(entry); }

 private:
  std::unique_ptr<DirectoryListing> listing_;
  std::function<void()> left_;
};

}  // namespace

void PosixFileSystem::ListAhead(const NativeString& source, const NativeString& destination) {
  if (!options_.workAhead) return;
  treeReader_.Start(source, IdentityOf(destination), &surveyed_);
}

std::unique_ptr<DirectoryListing> PosixFileSystem::ListEntries(const NativeString& pattern) {
  std::unique_ptr<DirectoryListing> listing;
  SurveyedEntries::Watched watched;
  if (!treeReader_.Take(pattern, listing, &watched)) {
    // Watched here unless the reading ahead watched it already.
    const bool watch = surveyed_.Keeping() && watched.watch < 0;
    listing = OpenListing(pattern, {}, watch ? &watched : nullptr);
  }
  if (listing && watched.watch >= 0) {
    listing = std::make_unique<KeepingListing>(std::move(listing), surveyed_, watched);
  }
  return listing;
}

std::unique_ptr<DirectoryListing> PosixFileSystem::ListEntriesBeside(
    const NativeString& pattern, const NativeString& destinationDir) {
  // The copy pass judges every entry as it is now: the survey's listings are
  // dropped, and the copy pass's own are read at most a small window ahead.
  // Statuses the survey queried moments ago serve once more.
  if (!copyPassBegun_) {
    copyPassBegun_ = true;
    treeReader_.Stop();
    surveyed_.Freeze();
    if (options_.workAhead && confined_.IsRoot(destinationDir)) {
      treeReader_.Start(pattern, IdentityOf(destinationDir), UniqueFd(confined_.DuplicateRoot()),
                        &surveyed_);
    }
  }
  std::unique_ptr<DirectoryListing> listing;
  int openError = 0;
  if (treeReader_.Take(pattern, destinationDir, listing, openError)) {
    if (!listing) listingFailure_ = OperationError::System(openError);
  } else {
    listing = OpenListing(pattern, destinationDir);
  }
  // Only a run whose access is checked holds directories, or one that took
  // over what a killed run held.
  if (!closedDirectories_.MayHoldAny()) return listing;
  if (!listing) {
    // Nothing is copied below a directory that cannot be listed.
    closedDirectories_.WalkLeft(destinationDir);
    return listing;
  }
  return std::make_unique<LeavingListing>(
      std::move(listing), [this, destinationDir] { closedDirectories_.WalkLeft(destinationDir); });
}

std::unique_ptr<DirectoryListing> PosixFileSystem::OpenListing(const NativeString& pattern,
                                                               const NativeString& destinationDir,
                                                               SurveyedEntries::Watched* watched) {
  // An entry of the directory listed last is reached from it; other paths
  // from their start.
  PathAt at;
  const char* name = nullptr;
  int base = openDirectories_.Holding(pattern, name);
  if (base < 0) {
    if (!LocatePath(pattern, at)) {
      listingFailure_ = OperationError::System(errno);
      return nullptr;
    }
    base = at.Fd();
    name = at.Name();
  }
  const int fd = openat(base, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    // Watched before any of its entries is described.
    if (watched != nullptr) *watched = surveyed_.Watch(fd);
    // Probes are queried ahead only where ProbeFile reaches them the same way:
    // from the confined root, never through a link; and only when work ahead
    // is wanted at all. A listing beside a destination marks its entries' places.
    DirectoryStream::Beside beside;
    beside.text = destinationDir;
    beside.marksPlaces = !destinationDir.empty();
    if (options_.workAhead && !destinationDir.empty() &&
        confined_.Contains(destinationDir + "/-")) {
      beside.directory.Reset(confined_.OpenDirectory(destinationDir));
    }
    // A listing for the copy pass takes what the survey found in the same
    // directory, told by its identity.
    SurveyedEntries::Directory surveyed;
    if (!destinationDir.empty() && surveyed_.Holds()) {
      struct statx status {};
      if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_INO, &status) == 0) {
        surveyed = surveyed_.Find(IdentityOfStatus(status));
      }
    }
    beside.madeEmpty = !destinationDir.empty() && destinationDir == directoryMadeLast_;
    beside.madeWaiting = beside.madeEmpty && directoryMadeLastWaited_;
    if (!destinationDir.empty()) directoryMadeLast_.clear();
    const DirectoryStream::Collaborators collaborators{.open = openDirectories_,
                                                       .helper = statHelper_,
                                                       .probes = probesAhead_,
                                                       .filler = filler_,
                                                       .releaser = oldVersions_,
                                                       .walk = walk_};
    return std::make_unique<DirectoryStream>(UniqueFd(fd), pattern, collaborators,
                                             std::move(beside), surveyed);
  }
  if (errno != ENOTDIR) {
    listingFailure_ = OperationError::System(errno);
    return nullptr;
  }
  const std::string lastName(SplitAtLastSeparator(pattern).name);
  DirEntry entry;
  errno = 0;
  if (!DescribeEntry(base, name, lastName.c_str(), DT_UNKNOWN, entry) ||
      (entry.attributes & kAttributeDirectory) != 0 || !entry.identity.Known()) {
    // Gone, or changed into a directory, since it was opened.
    listingFailure_ = OperationError::System(errno != 0 ? errno : ENOTDIR);
    return nullptr;
  }
  return std::make_unique<SingleEntry>(std::move(entry));
}
