// Work done ahead of the walk: an overview of platform/posix/ahead/.
//
// The job walks the source tree on one thread, the walk's, and asks the file
// system one thing at a time. On a machine with more than one core, some of
// what it is about to ask can be done beforehand on another. The tree's
// listings are read by the workers of one pool (WorkerPool, worker_pool.h),
// all alike; each other piece below runs on a thread of its own (an
// AheadWorker, worker.h). Every thread is started the first time it has work
// and stopped when the file system object ends. Every limit named below
// (tuning::k...) is in platform/posix/tuning.h, with its reason.
//
//   The pool (worker_pool.h). Threads: as many as the cores the process may
//   run on (its CPU affinity) while requests cost CPU; grown to the requests
//   worth keeping in flight (tuning::kJoiners) once a directory's first
//   queries, at the source or of the namesakes, are found waiting
//   (waiting_rule.h). A worker does one piece of
//   the first service that has one, and sleeps when none has.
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
//   O_PATH descriptors, inotify watches through SurveyedEntries, its nodes
//   under the pool's lock.
//
//   Status queries ahead (stat_helper.h, probes_ahead.h). Thread: describes
//   entries of the getdents batch the walk offers it, claiming slots one at a
//   time with the walk; for the copy pass's listings also queries each entry's
//   namesake at the destination and, for a file the destination lacks, opens
//   the source and an unnamed temporary beside its destination, held in the
//   slot's PreparedCopy (prepared_copy.h), the one record of a copy prepared
//   ahead, which the walk's copy moves out of the slot. Touches: the
//   slots of the batch offered, the listed and the destination directory by
//   descriptor, nothing else. The walk withdraws a batch before reusing or
//   freeing it and waits until the helper has left it. What was done for the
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
//   Joiners (stat_helper.h). Threads: up to tuning::kJoiners, started the
//   first time a batch waits (enough of its first queries take longer than
//   tuning::kWaitingQuery, or by the makings above; a local disk answers in
//   microseconds and starts them seldom), and woken for every batch offered
//   while the file system keeps waiting. Each claims slots
//   of the offered batch beside the helper and the walk, exactly as the helper
//   does (the namesake's probe and the opens too), through the walk's
//   descriptors, so that that many requests wait at once on both sides, the
//   source's and the destination's. Touches: what the helper touches. The
//   walk's withdrawal waits for them as for the helper, after which none enters
//   the batch again; a joiner notices a withdrawn batch before its next claim,
//   so work started ahead ends within one request. The walk, while a slot it
//   needs is being queried by another thread of a waiting batch, sleeps in
//   short steps instead of spinning.
//
//   Small files copied ahead (copies_ahead.h). Threads: the helper, the
//   joiners and the walk, as they describe a waiting batch. Each file of up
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
//   Files filled ahead (ahead_filler.h). Thread: while the walk copies a large
//   file, copies the content of the next large file opened ahead into its
//   unnamed temporary. Touches: that file's two descriptors, nothing under a
//   name. The walk takes the file back before its own copy, waiting at most one
//   step, and finishes and publishes it itself.
//
//   Old versions released (old_versions.h). Thread: closes the descriptors of
//   replaced files' old versions, so that freeing their blocks is not done
//   inside the walk's rename, and of each copy put in place and its source.
//   Touches: only those descriptors.
//
// Stopping: each worker stops when its owner ends; a worker notices at its
// next round or between the steps of a long one, and the owner joins it (the
// joiners end with the status helper, before it). The tree reader's reading
// ends when the walk leaves its order: its pieces being read stop at their
// next entry, and the walk waits for them before it frees the tree; the pool
// is stopped and joined when the file system object ends. Nothing ahead outlives the
// PosixFileSystem, and nothing done ahead is visible under a name before the
// walk's own call puts it there (a named temporary is visible only under its
// own hidden name, and removed unless the walk takes it).
//
// The switch: PosixFileSystem::Options::workAhead false turns all of it off.
// No worker thread is then ever started, ListAhead does nothing, the copy
// pass's listings are not read ahead (so the pool never starts a worker), listings are read and described on the
// walk's thread only, nothing is queried, opened, filled or copied ahead (so
// nothing is staged), and old versions are closed at once. Results are the
// same either way; only the time differs.
//
// Checked: each hand-over's header says who posts, who takes and under which
// lock; Debug builds check with a ThreadRole (thread_role.h) that the walk's
// calls run on the walk's thread and the workers' rounds never do.
#pragma once

#include "platform/posix/ahead/ahead_filler.h"
#include "platform/posix/ahead/copies_ahead.h"
#include "platform/posix/ahead/old_versions.h"
#include "platform/posix/ahead/probes_ahead.h"
#include "platform/posix/ahead/staging_directories.h"
#include "platform/posix/ahead/stat_helper.h"
#include "platform/posix/ahead/thread_role.h"
#include "platform/posix/ahead/tree_reader.h"
#include "platform/posix/ahead/worker_pool.h"
