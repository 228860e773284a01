// The Linux layer's thresholds in one table: every size, count and duration
// that platform/posix/ (ahead/ included) decides by, each once, with why it is
// what it is and where it came from. "Set by <commit> (...)" names the commit
// that set the value and what the benchmark showed (bench/RESULTS.md has the
// runs); "no benchmark" gives the reason the value was chosen instead.
//
// What tests or the environment change at run time goes through
// PosixFileSystem::Options, whose defaults are taken from here; documents
// point here rather than repeat the numbers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tuning {

// ---- Copying a file ----------------------------------------------------------

// Bytes per copy step: the progress listener, and so Abort, hears from a copy
// after each one. No benchmark; a step of a fast disk's few milliseconds keeps
// the bar moving and the calls per gigabyte few.
inline constexpr std::size_t kCopyStepBytes = 8 * 1024 * 1024;
// The buffer of the walk's read/write copy (files of /proc and /sys, file
// systems that take no copy in the kernel). No benchmark; made once per run,
// large enough that a step takes few calls.
inline constexpr std::size_t kCopyBufferBytes = 1024 * 1024;
// Files from this size on are sent on to the device step by step as they are
// written, at most two steps held in memory. Set by f3e4fab (a 256 MiB first
// copy to ext4, flush included: 0.92 of the time without).
inline constexpr std::int64_t kWriteOutFrom = 64 * 1024 * 1024;
// The buffer of each thread that copies small files ahead, made at its first
// copy. No benchmark; 2e18067, small beside kCopyBufferBytes since every
// worker of the pool and the walk may each hold one.
inline constexpr std::size_t kCopyAheadBufferBytes = 128 * 1024;
// How many hidden names a named temporary tries before the copy fails with
// EEXIST, in case one is taken by something that cannot be removed. No
// benchmark; more than any leftover of killed runs can block.
inline constexpr int kTemporaryNameCandidates = 8;

// ---- What reaches the device (durable_writes.h) -----------------------------

// A batch of copies that wait for their stamps is settled once it holds this
// many files or bytes: it bounds what a cut sends back to be copied again, and
// the descriptors held open meanwhile. Files: 256 in d6bfecc, 1024 since
// 672d334, a quarter as many flushes in a walk of small files (no benchmark
// recorded). Bytes: no benchmark; d6bfecc, a few seconds of a USB drive's writing.
inline constexpr std::size_t kMostHeldStamps = 1024;
inline constexpr std::int64_t kMostHeldBytes = 64 * 1024 * 1024;
// How often the end of a run tells the job what is still to be written while
// the flush waits. No benchmark; d6bfecc, often enough for a moving count and
// a prompt Abort, seldom enough that reading /proc/meminfo costs nothing.
inline constexpr auto kFlushProgressEvery = std::chrono::milliseconds(50);

// ---- When a file system counts as waiting -----------------------------------

// A status query that takes longer than this counts as waiting, and more
// threads then keep that listing's queries in flight (Options::waitingQuery).
// Set by 000c536 (sshfs unchanged repeat 0.91 -> 0.37 s; a local disk answers
// in microseconds and exFAT through FUSE well under it, so neither shares a
// batch out among the pool's workers).
inline constexpr auto kWaitingQuery = std::chrono::microseconds(200);
// A listing is judged by its first kTimedQueries queries: it waits when
// kWaitingQueries of them took longer than kWaitingQuery (waiting_rule.h).
// No benchmark; 000c536, so that one query slowed by the machine (the thread
// preempted) does not make a local disk look waiting.
inline constexpr int kTimedQueries = 4;
inline constexpr int kWaitingQueries = 2;
// Making a directory that takes longer than this counts as waiting, when the
// one made before took as long (Options::waitingDirectoryMade). Set by 3d0c820
// (exFAT first copy 0.224, 0.298, 0.238 -> 0.209, 0.271, 0.211 s; it was 200 us:
// exfat-fuse makes one in 93 to 470 us, a local disk in 10 to 40, its first
// few of a run in 60 to 85).
inline constexpr auto kWaitingDirectoryMade = std::chrono::microseconds(60);
// Small files copied ahead go to staging directories where making each of the
// run's first two directories took at least this (Options::stagingFrom), a
// share's round trip. Set by 2759df2 (exFAT stays unstaged: 11.8 -> 10.4 FUSE
// requests per new file, first copy 1.05 -> 1.00 of the build before in 11
// pairs); two makings since 3d0c820, as one there queued behind requests took
// up to 1.9 ms.
inline constexpr auto kStagingFrom = std::chrono::microseconds(1000);

// ---- Status queries shared with the pool (stat_helper.h) -------------------

// Batches smaller than this are described by the walk alone: handing them
// over costs more than their queries. One worker claims slots of a larger
// batch beside the walk, up to kWaitingWorkers once it is found waiting. 16
// in 7f67b00, 8 since 25984f3, whose gain (huge unchanged repeat 1.96 -> 1.50
// s) was chiefly the walk describing unclaimed entries itself; the value
// itself not benchmarked.
inline constexpr std::size_t kWorthSharing = 8;
// From this many entries on, the lead worker of a batch queries it through
// descriptors of its own: opening them costs more than the contention in a
// small batch.
// Set by 1c64b59 (small repeat / fresh copy 0.24 / 0.92 -> 0.23 / 0.83 s,
// with the opens from the listed directory).
inline constexpr std::size_t kWorthOwnDescriptors = 64;
// The walk spins this many times for a slot a worker is describing before
// it yields. No benchmark; 25984f3, far longer than one query takes, so a
// yield only happens when that worker is not running.
inline constexpr unsigned kSpinsBeforeYield = 20000;
// Where queries wait, the walk sleeps in steps of this while another thread
// queries the slot it needs, leaving the cores to the file system's processes.
// Set by 000c536; waiting on the slot itself (a futex) instead measured no
// better (exFAT first copy 0.913 -> 0.910 of cp -a, 21 rounds).
inline constexpr auto kPollWhileWaiting = std::chrono::microseconds(20);
// Where requests wait, the pool has at least this many workers, and as many
// may claim slots of one batch, so that that many requests are in flight.
// Set by 000c536 as the joiners of a batch (sshfs unchanged repeat 0.91 ->
// 0.37 s); 16, 8 or 4 gave the same sshfs first copy, and 2 to 8 on exFAT were
// within the noise. One pool for the batches and the tree reader since the
// joiners' own threads went.
inline constexpr int kWaitingWorkers = 16;
// At most this many files are held opened ahead (source and temporary) over
// every open listing, so that a deep walk never runs short of descriptors.
// Set by b37f9d9 (files opened ahead: small fresh copy 0.83 -> 0.68 s; the
// bound itself not varied), counted over all listings since c787799.
inline constexpr int kMostOpenedAhead = 64;

// ---- Files filled and copied ahead (ahead_filler.h, copies_ahead.h) ---------

// Files of at least this size that the destination lacks are filled ahead
// while the file before them is copied (Options::fillAheadFrom). Set by
// 9abd07c (large fresh copy 221 -> 137 ms, cp -a 215 ms).
inline constexpr std::int64_t kFillAheadFrom = 16 * 1024 * 1024;
// A file filled ahead is filled in steps of 1 / kFillAheadStepsPerFile of
// kFillAheadFrom, at most kFillAheadLargestStep, so that taking it back waits
// for one step at most. No benchmark; 9abd07c, a step no longer than the walk's.
inline constexpr std::int64_t kFillAheadStepsPerFile = 4;
inline constexpr std::int64_t kFillAheadLargestStep = 8 * 1024 * 1024;
// Where requests wait, files up to this size that the destination lacks are
// copied whole ahead (Options::copyAheadUpTo). Set by 2e18067 (sshfs first
// copy of 500 files 20.0 -> 12.7 s).
inline constexpr std::int64_t kCopyAheadUpTo = 1024 * 1024;
// Staging directories at the destination root that copies ahead are made in,
// spreading the workers' makings over that many directories' locks. Set by
// cc2a2d1 (staging: sshfs first copy 8.72 -> 5.36 s; the count not varied).
inline constexpr int kStagingDirectories = 8;

// ---- The pool and the tree reader (worker_pool.h, tree_reader.h) ----------

// The pool has one worker per core the process may run on while requests
// cost CPU, and at least kWaitingWorkers once a directory's queries wait
// (WorkerPool::WorkersFor); it serves every piece done ahead. Set by 32c3d15 (huge unchanged repeat, 15 cores,
// 10 alternating pairs: 0.789 -> 0.200 s; pinned to two cores 0.808 -> 0.778 s)
// and 21bc5a6 (the same from a cold cache, three pairs: 2.8 -> 0.6 s). This
// bounds it on very large machines. No benchmark for the bound itself: the
// walk alone takes the listings no faster than a few dozen workers read them.
inline constexpr int kMostCpuWorkers = 32;
// Listings read ahead and not yet taken, and the directories known and not
// yet read, take at most this much memory in each pass: a small window, so
// that entries and their namesakes' statuses do not grow old before the walk
// takes them, and memory does not grow with the tree. Set by 98097fe (huge
// unchanged repeat, 15 cores, 10 alternating pairs: the survey's at 512 KiB
// or 1 MiB 0.186 / 0.178 s, peak memory huge minus a small tree of 20,000
// files +0.6 / +0.9 MiB; the survey's 4 MiB of 5d88f30, which one thread
// never filled, the pool fills: +4 MiB).
// The copy pass's size dates from a5281d3 (usrshare repeat 0.965 to 0.987 of
// the build before, a 15,000-directory tree 0.878).
inline constexpr std::size_t kTreeReaderWindowBytes = 512 * 1024;
// Where the namesakes' lookups wait, a worker takes this many of one
// directory's at a time. Set by the commit after 1b3beae: shared one at a
// time (1b3beae) the sshfs unchanged repeat / rsync -a went 0.20 -> 0.17, but
// the huge repeat from a cold cache 0.52 -> 0.70 s (three runs each), the
// pool's lock taken twice per name; four at a time 0.61 s, sshfs 0.17 still.
inline constexpr std::size_t kTreeReaderLookupsPerPiece = 4;
// A listing that packs to more than this is left to the walk, whose status
// helper and opens ahead serve it better. No benchmark; a5281d3 and df6be7e,
// a directory of about a thousand entries.
inline constexpr std::size_t kTreeReaderLiveFromBytes = 64 * 1024;

// ---- Listing, releasing, records --------------------------------------------

// The getdents buffer of every listing, live or read ahead. No benchmark;
// 9df9743, one size for all since b6c1152: a few hundred entries per call.
inline constexpr std::size_t kListingBufferBytes = 32 * 1024;
// Replaced files' old versions wait to be closed by the pool's workers only up
// to this many (and the kReleaseWakeFor the walk gathers before it hands them
// over) and this size: space freed late stays a few megabytes, and a
// large file's freeing is slight beside its copy. Set by 465992f (small tree,
// 1 % changed: the walk's renames 0.76 -> 0.09 ms each; the bounds not varied).
inline constexpr std::size_t kMostReleasesWaiting = 64;
inline constexpr std::int64_t kLargestReleasedBytes = 256 * 1024;
// The walk hands old versions to the pool, and wakes a worker, once this
// many wait (and as a listing closes): a wake-up per file costs the walk
// about the close it spares. Set by
// d4e1e08 (usrshare first copy 1.091 -> 1.024 s).
inline constexpr std::size_t kReleaseWakeFor = 16;
// The record of held directory modes is written anew once at least this many
// of its entries are marked gone and they outnumber the held ones by this
// factor. No benchmark; c05a012, so that a long run rewrites it seldom.
inline constexpr std::size_t kRewriteHeldRecordFromGone = 64;
inline constexpr std::size_t kRewriteHeldRecordGoneFactor = 4;

// ---- The process ------------------------------------------------------------

// The soft limit of open descriptors asked for at the start: the walk keeps
// one directory open per level. No benchmark; 9df9743, far above the usual
// 1024 and within what systems allow.
inline constexpr std::uint64_t kDescriptorLimitWanted = 65536;
// The table of descriptors is made this large at the start, so that it never
// has to grow while threads share it: the copies a batch holds while their
// stamps wait (kMostHeldStamps), the walk's directories and the work ahead's
// fit. Set by the commit that added it (the 2,000-file small tree's first
// copy, durable: the walk stalled for 10 to 20 ms at each doubling of the
// table).
inline constexpr std::uint64_t kDescriptorsReserved = 2 * kMostHeldStamps;
// Days of local-time offsets each listing thread keeps for packing stamps.
// No benchmark; 25984f3, more than a year's days in 8 KiB.
inline constexpr std::size_t kStampOffsetDays = 512;
// How much longer than the tone the run waits for the sound server to play
// it. No benchmark; 54648ef, some sinks hold data for seconds.
inline constexpr auto kToneGrace = std::chrono::milliseconds(250);
// The sound server's target buffer for the tone: with its default of two
// seconds a sink that plays nothing would hold the drain that long. No
// benchmark; 9df9743.
inline constexpr int kToneBufferMilliseconds = 50;

}  // namespace tuning
