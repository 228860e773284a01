// Work done ahead of the walk: an overview of platform/posix/ahead/.
//
// The job walks the source tree on one thread, the walk's, and asks the file
// system one thing at a time. On a machine with more than one core, some of
// what it is about to ask can be done beforehand on another. Every piece
// below is a service of one pool of workers (WorkerPool, worker_pool.h), all
// alike, and of no thread of its own. Workers are started the first time
// there is work and stopped when the file system object ends. Every limit
// named below (tuning::k...) is in platform/posix/tuning.h, with its reason.
//
//   The pool (worker_pool.h). Threads: as many as the cores the process may
//   run on (its CPU affinity) while requests cost CPU; grown to the requests
//   worth keeping in flight (tuning::kWaitingWorkers) once a directory's or a
//   live listing's batch's first queries, at the source or of the namesakes,
//   are found waiting (waiting_rule.h). A worker does one piece of the first
//   service that has one, and sleeps when none has. The services, in the
//   order they are asked: the status queries of the batch the walk is
//   reading (the walk waits for them now), the tree reader (ahead, within
//   its window), the filler (one step a piece, so that it holds a worker no
//   longer than a step) and the releaser (behind the walk, which closes
//   what waits itself should too much wait).
//
//   The tree reader (tree_reader.h). Pool workers and the walk: read the
//   source's listings and their entries' statuses depth first, each
//   directory by one worker, the unread ones taken in the order the walk
//   will ask for them, within a window of bytes (tuning::kTreeReaderWindowBytes). The
//   walk takes each listing once, in order; a listing nobody has begun it
//   reads itself, one being read it waits for; the first listing asked out
//   of order, or one that could not be read, ends the reading and everything
//   is read live from then on. The survey's pass runs from the program's
//   start (while the window starts) to the copy pass's first listing, the
//   copy pass's from there. For the copy pass each entry's namesake at the
//   destination is queried with it, in the destination directory reached
//   from the confined root without a link (O_PATH opens used for nothing
//   else), and posted in ProbesAhead with the entry's place as the walk takes
//   the entry; where those lookups wait, one directory's are shared out among
//   the workers, one name each. Directories the destination lacks, the copy
//   pass's root and listings packing to more than
//   tuning::kTreeReaderLiveFromBytes are left to the live listings (their
//   subdirectories are still read, to go on below them). Which directories it enters follows the job's own rule
//   (job/directory_skip_rule.h). Touches: the source tree (read only), the
//   O_PATH descriptors, its nodes under the pool's lock.
//
//   Status queries ahead (stat_helper.h, probes_ahead.h). Pool workers:
//   describe entries of the getdents batch the walk's live listing
//   (directory_stream.h, the listing the walk reads itself) offers, one
//   worker at a time for a batch of at least tuning::kWorthSharing entries,
//   claiming slots one at a time with the walk; for the copy pass's listings
//   also query each entry's namesake at the destination and, for a file the
//   destination lacks, open the source and an unnamed temporary beside its
//   destination, held in the slot's PreparedCopy (prepared_copy.h), the one
//   record of a copy prepared ahead, which the walk's copy moves out of the
//   slot. Touches: the slots of the batch offered, the listed and the
//   destination directory by descriptor, nothing else. The walk withdraws a
//   batch before reusing or freeing it and waits until no worker is inside.
//   What was done for the
//   entry the listing gave last is posted in ProbesAhead and handed to the
//   ProbeFile, IsExistingDirectory or CopyWithProgress call that names that
//   entry's place (listing and index), never matched by path text. A status is
//   trusted only when nothing was written in its directory since the query.
//
//   A listing beside a directory the run has just made asks nothing of it:
//   every name there is missing until the run writes it. Such a batch waits
//   or not as making that directory and the one before it did (longer than
//   tuning::kWaitingDirectoryMade each: a share, or a FUSE file system on a
//   local device, whose makings take about 100 us; a local disk makes one in
//   10 to 40 us, only its first few of a run in 60 to 80); the run's first
//   alone counts where it took as long as a waiting query.
//
//   A batch shared out (stat_helper.h). Pool workers: once a batch waits
//   (enough of its first queries take longer than tuning::kWaitingQuery, or
//   by the makings above; a local disk answers in microseconds and seldom
//   waits), the pool grows to tuning::kWaitingWorkers and up to that many
//   workers claim slots of the offered batch beside the walk, exactly as the
//   first does (the namesake's probe and the opens too), through the walk's
//   descriptors, so that that many requests wait at once on both sides, the
//   source's and the destination's; so for every batch offered while the
//   file system keeps waiting. Touches: as above. The walk's withdrawal waits
//   for all of them, after which none enters the batch again; a worker
//   notices a withdrawn batch before its next claim, so work started ahead
//   ends within one request. The walk, while a slot it needs is being
//   queried by a worker of a waiting batch, sleeps in short steps instead of
//   spinning.
//
//   Small files copied ahead (copies_ahead.h). Threads: the pool's workers
//   and the walk, as they describe a waiting batch. Each file of up
//   to tuning::kCopyAheadUpTo that the destination lacks is copied whole into a temporary:
//   unnamed beside it, or, where the file system has no unnamed files, a
//   locked ".tervik-<hex>.tmp" in one of the staging directories at the
//   destination root (staging_directories.h), made there side by side rather
//   than one at a time in the directory it goes to: content, owner where the
//   run may set it, mode, times. Touches: the source and that temporary,
//   nothing under the file's name. The walk's copy of that entry checks the
//   source again and only puts the temporary in place (moving a staged one
//   across); a copy never taken is removed with its batch. The staging
//   directories are made by the first copy that needs one and cleared, with
//   what a killed run left there, when the file system object ends.
//
//   Files filled ahead (ahead_filler.h). A pool worker at a time: while the
//   walk copies a large file, copies the content of the next large file
//   opened ahead into its unnamed temporary, one step a piece. Touches: that
//   file's two descriptors, nothing under a name. The walk takes the file
//   back before its own copy, waiting at most one step, and finishes and
//   publishes it itself.
//
//   Old versions released (old_versions.h). Pool workers: close the
//   descriptors of replaced files' old versions, so that freeing their blocks
//   is not done inside the walk's rename, and of each copy put in place and
//   its source. Touches: only the descriptors handed over; what still waits
//   at the end is closed then.
//
// Stopping: each service leaves the pool when its owner ends, once none of
// its pieces runs (a batch piece notices within one request, a filler step
// ends within its bytes). The tree reader's reading ends when the walk leaves
// its order: its pieces being read stop at their next entry, and the walk
// waits for them before it frees the tree. The pool, declared before every
// service, is stopped and joined last, when the file system object ends.
// Nothing ahead outlives the door, and so the PosixFileSystem, and nothing
// done ahead is visible under a name before the walk's own call puts it there (a named temporary is visible only under its
// own hidden name, and removed unless the walk takes it).
//
// The door: outside this folder only the facade (PosixFileSystem) knows the
// work ahead, and only through the one WorkAhead object below, which owns every
// piece. The facade, the listing and the copy ask it for what was done ahead
// (a listing read ahead, a probe, a directory found, a copy prepared, space
// given back) and tell it what the walk wrote (a write at a path, a directory
// made) and what it lets go of (old versions, copies put in place). Every call
// of the door is the walk's, but StartSurvey, which may come from the thread
// that made the file system object before the walk begins.
//
// The switch: PosixFileSystem::Options::workAhead, read once, where the door
// is made. Off, the same door answers "nothing done ahead" to every question:
// no worker thread is ever started, the survey's and the copy pass's listings
// are not read ahead, listings are read and described on the walk's thread
// only, nothing is queried, opened, filled or copied ahead (so nothing is
// staged), and old versions are closed at once. Results are the same either
// way; only the time differs.
//
// Checked: each hand-over's header says who posts, who takes and under which
// lock; Debug builds check with a ThreadRole (platform/posix/thread_role.h)
// that the walk's calls run on the walk's thread and the workers' pieces never
// do.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "job/filesystem_port.h"
#include "platform/posix/ahead/prepared_copy.h"
#include "platform/posix/support.h"
#include "platform/posix/thread_role.h"

class ConfinedRoot;

class WorkAhead {
 public:
  // What the run wants of the work ahead, decided before it begins; the
  // defaults and their reasons are in tuning.h, as the facade's Options give them.
  struct Settings {
    // The switch: false, nothing is done ahead.
    bool on = true;
    // A status query longer than this counts as waiting (waiting_rule.h).
    std::chrono::microseconds waitingQuery{};
    // Making a directory longer than this counts as waiting, when the one
    // made before did too; each of the first two as long as `stagingFrom`
    // makes staging pay (staging_directories.h).
    std::chrono::microseconds waitingDirectoryMade{};
    std::chrono::microseconds stagingFrom{};
    // Files the destination lacks of at least this size are filled ahead
    // (ahead_filler.h); up to `copyAheadUpTo` copied whole ahead where the
    // destination waits (copies_ahead.h), -1: never.
    std::int64_t fillAheadFrom = 0;
    std::int64_t copyAheadUpTo = -1;
    // Whether temporaries may be unnamed (O_TMPFILE).
    bool unnamedTemporaries = true;
    // The process's file creation mask, whether the run gives copies their
    // sources' owners, and the run's own user and group.
    mode_t umask = 022;
    bool mayChangeOwners = false;
    uid_t user = 0;
    gid_t group = 0;
  };
  // The facade's pieces the work ahead reads through; each outlives the door.
  struct Collaborators {
    // The walk's thread, the only one that calls the door.
    const ThreadRole& walk;
    // The source directories the walk is listing, which each live listing joins.
    OpenDirectories& open;
    // The destination root, from which every destination directory is
    // reached ahead, never through a link.
    ConfinedRoot& confined;
  };

  WorkAhead(const Settings& settings, const Collaborators& collaborators);
  WorkAhead(const WorkAhead&) = delete;
  WorkAhead& operator=(const WorkAhead&) = delete;
  // Stops every worker; closes what waits to be released.
  ~WorkAhead();

  // The survey: starts reading the listings of the tree at `source` by the
  // pool's workers, never entering the directory `destination` (links
  // followed), before the survey asks for them. Only once.
  void StartSurvey(const std::string& source, const std::string& destination);
  // True when `pattern` is the survey's listing due next and was read ahead:
  // `listing` holds it (null when it could not be opened). False: the
  // listing is the walk's to open, and reading ahead may have ended.
  bool TakeSurveyListing(const std::string& pattern, std::unique_ptr<DirectoryListing>& listing);

  // The copy pass lists `source` beside `destinationDir`: the survey's
  // reading ends and, the first time and when `destinationDir` is the
  // confined root, the copy pass's listings start being read ahead. Every
  // copy pass listing tells it first.
  void StartCopyPass(const std::string& source, const std::string& destinationDir);
  // True when `pattern`, listed beside `destinationDir`, is the copy pass's
  // listing read next: `listing` holds it (its entries' namesakes queried
  // with them where the destination has the directory), or null with
  // `openError` the reason it could not be opened.
  bool TakeCopyPassListing(const std::string& pattern, const std::string& destinationDir,
                           std::unique_ptr<DirectoryListing>& listing, int& openError);

  // A directory the walk lists itself, opened by the facade.
  struct LiveListing {
    UniqueFd directory;
    // As the walk names it.
    std::string text;
    // For the copy pass, the destination directory beside (its entries then
    // carry their places, and their namesakes there may be probed ahead);
    // empty for the survey.
    std::string destinationDir;
  };
  // The listing of `listing`'s directory read as the walk asks, its entries'
  // queries shared with the workers where they help.
  std::unique_ptr<DirectoryListing> ListLive(LiveListing listing);

  // What was found ahead for the entry at `place` (see ListingPlace): the
  // namesake's probe, when still current.
  bool TakeProbe(const ListingPlace& place, FileStatus& status);
  // Whether the namesake was found a directory with nothing written beside
  // since; false: ask.
  bool TakeDirectoryFound(const ListingPlace& place);
  // The copy prepared ahead for the entry at `place`, given back by the
  // filler; an empty record (not Valid) when there is none.
  PreparedCopy TakePreparedCopy(const ListingPlace& place);
  // The destination ran out of space: empties what was filled ahead and
  // fills nothing more. True when that freed anything.
  bool GiveBackFilledSpace();

  // The walk writes at `path` while this lives: a status queried ahead in
  // that directory before the write is complete is no longer trusted.
  class Writing {
   public:
    Writing(WorkAhead& door, const std::string& path) : door_(door), path_(path) {}
    Writing(const Writing&) = delete;
    Writing& operator=(const Writing&) = delete;
    ~Writing() { door_.WroteAt(path_); }

   private:
    WorkAhead& door_;
    const std::string& path_;
  };
  // The walk made the directory `path`, which took `took`: a listing beside
  // it next asks nothing of it, and the first two makings decide staging.
  void DirectoryMade(const std::string& path, std::chrono::steady_clock::duration took);
  // The destination root was confined: copies ahead may be staged below it.
  void DestinationConfined();
  // No copy ahead can begin any more (the walk has ended): the staging
  // directories go.
  void WalkEnded();

  // Closes `old`, a replaced file of `bytes` bytes held open across its
  // rename, or a copy put in place or its source (0 bytes), behind the walk.
  void Release(UniqueFd old, std::int64_t bytes);

  // For tests: how many of the survey's listings were handed out read ahead,
  // whether the survey's reading has ended, how many of the copy pass's
  // listings were, and the bytes large files were filled ahead with.
  std::size_t SurveyListingsTaken() const;
  bool SurveyReadingEnded() const;
  std::size_t CopyPassListingsTaken() const;
  std::int64_t FilledBytes() const;

 private:
  // Counts a write at `path` as complete.
  void WroteAt(const std::string& path);

  struct Pieces;
  std::unique_ptr<Pieces> pieces_;
};
