// Directories where small files copied ahead are made, away from the
// directories they go to.
//
// A file system makes the changes to one directory one at a time: while a name
// is made or renamed there, the next change waits. On a network share each
// change is a round trip, so temporaries made beside their destinations queue
// behind one another and behind the walk's renames into that directory, however
// many threads make them. Made in several directories of their own instead,
// they are made side by side, and the walk's rename moves each one across into
// place, under its name, in one step as before.
//
// The directories are ".tervik-staging.tmp/0" to "/7" at the destination root,
// made the first time a copy ahead needs one. Which one a file's temporary goes
// to, and its name there, derive from the file's destination path, so that a
// run killed while it held some leaves names that the next copy of the same
// file takes over, as beside. Whatever is left is cleared when a run ends:
// temporaries that no running copy holds locked, then the emptied directories.
// They are made for the run's user alone; ones found there already are used
// only when nobody else can write in them, since whoever can could swap a
// temporary for a file of their own before the walk moves it into place.
//
// Staging pays where each change of a directory is a round trip and many can
// be in flight: a network share. A FUSE file system that answers from one
// thread gains nothing, and moving across directories costs it more requests
// (the kernel refreshes both directories' statuses), so the file system object
// tells from how long making a directory took.
//
// A file is staged only where it ends up as if made beside: the directory
// it goes to is on the same file system, hands down the same group to a new
// file, and gives it no default access list of its own. Anything else, and a
// rename across directories refused, is copied beside as before.
//
// Hand-over: the walk's thread sets the root and marks staging worthwhile; any
// thread that copies ahead asks Suits and DirectoryFor, which prepare the
// directories once under lock_; Clear runs once no copy ahead can begin (the
// walk's flush, or the owner's end). Debug builds check the walk's side.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <mutex>
#include <string>

#include "platform/posix/thread_role.h"
#include "platform/posix/support.h"
#include "platform/posix/tuning.h"

class StagingDirectories {
 public:
  // `walk`: the walk's thread, which alone sets the root and marks staging worthwhile.
  explicit StagingDirectories(ThreadRole::Ref walk) : walk_(walk) {}
  StagingDirectories(const StagingDirectories&) = delete;
  StagingDirectories& operator=(const StagingDirectories&) = delete;
  ~StagingDirectories() { Clear(); }

  // The destination root, open (O_PATH serves); nothing is staged without one.
  void SetRoot(UniqueFd root);

  // Whether staging pays on this destination: where its directory changes
  // are round trips that can overlap. Marked by the file system object when
  // making each of the run's first two directories took that long (one slow
  // making may have queued behind requests ahead), and kept for the run, so
  // that where a file's temporary goes changes as little as it can from one
  // run to the next (the next copy of a file takes over what a killed run
  // left only where it looks).
  void MarkWorthwhile() {
    AssertOn(walk_, "StagingDirectories::MarkWorthwhile");
    worthwhile_.store(true, std::memory_order_relaxed);
  }
  bool Worthwhile() const { return worthwhile_.load(std::memory_order_relaxed); }

  // Whether a file going to the open directory `destination` may be made in a
  // staging directory (see above). Asks the file system, so the caller keeps
  // the answer for the directory.
  bool Suits(int destination);

  // The staging directory for the temporary of the file whose destination
  // path is `destinationPath`, made or opened on first use; -1 when none can
  // be had. Stays open until Clear.
  int DirectoryFor(const std::string& destinationPath);

  // Removes what is left at the root's staging place, this run's and an
  // interrupted run's: temporaries that no running copy holds locked and the
  // directories emptied. Called once no copy ahead can begin any more.
  void Clear();

 private:
  // Makes or opens the staging place and its directories; false when it
  // cannot be had. Under the lock.
  bool Prepare();

  [[no_unique_address]] const ThreadRole::Ref walk_;
  UniqueFd root_;
  std::atomic<bool> worthwhile_{false};
  std::mutex lock_;
  // Whether Prepare was tried, and what it gave.
  std::atomic<bool> prepared_{false};
  bool unavailable_ = false;
  UniqueFd place_;
  std::array<UniqueFd, tuning::kStagingDirectories> directories_;
  // What the staging directories are, for Suits.
  dev_t device_ = 0;
  gid_t newFileGroup_ = 0;
};
