#include "platform/posix/ahead/stat_helper.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/posix/ahead/copies_ahead.h"
#include "platform/posix/ahead/waiting_rule.h"
#include "platform/posix/copy_steps.h"
#include "platform/posix/durable_writes.h"
#include "platform/posix/support.h"
#include "platform/posix/tuning.h"

namespace {
// A status query takes a few microseconds: waiting for one is done awake
// (tuning.h). A batch is judged by its first queries (waiting_rule.h) against
// the helper's limit; the pool's workers share out one found waiting.

// One step of a thread that stays awake waiting for another: tells the core
// so, sparing the other thread on the same core its cycles.
void Relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// The limit of a batch never offered: its queries are not timed, and it is not judged.
constexpr auto kNotTimed = std::chrono::steady_clock::duration::max();

// The answer kept in `answer` (-1 until asked), asking `ask` the first time.
// Threads that ask at once each ask the file system; they get one answer.
template <typename Ask>
bool AnswerKept(std::atomic<signed char>& answer, Ask ask) {
  signed char kept = answer.load(std::memory_order_relaxed);
  if (kept < 0) {
    kept = ask() ? 1 : 0;
    answer.store(kept, std::memory_order_relaxed);
  }
  return kept == 1;
}
}  // namespace

void StatBatch::Reset(const Directories& walker, bool helperOwnDescriptors, std::size_t count,
                      ProbesAhead* probes, const ProbesAhead::Beside* beside) {
  AssertOn(walk_, "StatBatch::Reset");
  if (count > capacity_) {
    slots_ = std::make_unique<Slot[]>(count);
    capacity_ = count;
  }
  for (std::size_t i = 0; i < count; ++i) slots_[i].described.store(false, std::memory_order_relaxed);
  waiting_.store(false, std::memory_order_relaxed);
  waitingQueries_.store(0, std::memory_order_relaxed);
  quickQueries_.store(0, std::memory_order_relaxed);
  sharedOut_ = false;
  waitingQuery_ = kNotTimed;
  // A directory the run has just made is asked nothing: its listing waits or
  // not as the making of the directory did.
  judgedByDirectoryMade_ = beside != nullptr && beside->madeEmpty;
  if (judgedByDirectoryMade_) waiting_.store(beside->madeWaiting, std::memory_order_relaxed);
  walker_ = walker;
  helperOwnDescriptors_ = helperOwnDescriptors;
  probes_ = probes;
  beside_ = beside;
  count_ = count;
  nextClaim_.store(0, std::memory_order_relaxed);
  withdrawn_.store(false, std::memory_order_relaxed);
}

StatBatch::Directories StatBatch::HelperDirectories() {
  AssertNotOn(walk_, "StatBatch::HelperDirectories");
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
  const bool timed = index < static_cast<std::size_t>(tuning::kTimedQueries) &&
                     waitingQuery_ != kNotTimed && !judgedByDirectoryMade_;
  const auto started =
      timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
  Slot& slot = slots_[index];
  slot.present = DescribeEntry(directories.listed, slot.name, slot.name, slot.type, slot.entry);
  slot.besideQueried = slot.present && directories.beside >= 0;
  if (slot.besideQueried) {
    slot.besideWrites = probes_->Writes(*beside_);
    // A directory the run has just made holds nothing under a name it has
    // not written yet; a name that the file system takes for one it wrote is
    // asked again before the copy puts anything in place.
    bool missing = beside_->madeEmpty;
    if (missing) {
      slot.beside = FileStatus{};
      slot.besideIsDirectory = false;
    } else {
      slot.beside = ProbeEntry(directories.beside, slot.name, missing, slot.besideIsDirectory);
    }
    // A file the destination lacks is copied next; its opens are done here.
    // Only for what the directory itself calls a regular file: opening a
    // device can have effects of its own, and the copy opens it anyway.
    // Where requests wait, a small one is copied whole (see copies_ahead.h).
    if (missing && slot.type == DT_REG) {
      if (Waiting() && slot.entry.size <= probes_->CopyRules().largestFile) {
        CopyAhead(directories, slot);
      } else if (probes_->UnnamedAllowed()) {
        OpenAhead(directories, slot);
      }
    }
  }
  if (timed) NoteQueryTime(std::chrono::steady_clock::now() - started);
  slot.described.store(true, std::memory_order_release);
  return true;
}

void StatBatch::NoteQueryTime(std::chrono::steady_clock::duration took) {
  if (took > waitingQuery_) {
    if (waitingQueries_.fetch_add(1, std::memory_order_relaxed) + 1 == tuning::kWaitingQueries) {
      waiting_.store(true, std::memory_order_relaxed);
    }
  } else if (quickQueries_.fetch_add(1, std::memory_order_relaxed) + 1 ==
             tuning::kTimedQueries - tuning::kWaitingQueries + 1) {
    waiting_.store(false, std::memory_order_relaxed);
  }
}

bool StatBatch::Judged() const {
  return judgedByDirectoryMade_ ||
         waitingQueries_.load(std::memory_order_relaxed) >= tuning::kWaitingQueries ||
         quickQueries_.load(std::memory_order_relaxed) >
             tuning::kTimedQueries - tuning::kWaitingQueries;
}

void StatBatch::OpenAhead(const Directories& directories, Slot& slot) {
  if (!probes_->ReserveOpening()) return;
  PreparedCopy& prepared = slot.prepared;
  // As the copy opens a source: links followed, a FIFO never waited for.
  prepared.source.Reset(
      openat(directories.listed, slot.name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!prepared.source.Valid() || fstat(prepared.source.Get(), &prepared.status) != 0 ||
      !S_ISREG(prepared.status.st_mode)) {
    // The copy opens it again and reports what it finds.
    GiveUp(prepared);
    return;
  }
  prepared.temporary.Reset(openat(directories.beside, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC,
                                  prepared.status.st_mode & 0777));
  if (!prepared.temporary.Valid()) {
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) probes_->RefuseUnnamed();
    GiveUp(prepared);
  }
}

void StatBatch::CopyAhead(const Directories& directories, Slot& slot) {
  if (!probes_->ReserveOpening()) return;
  AheadTemporary temporary{.into = directories.beside,
                           .unnamed = probes_->UnnamedAllowed(),
                           .destination = slot.name,
                           .closeMayReportWrites = CloseReportsWrites(directories.beside),
                           .stampWaitsForFlush = StampWaitsForFlush(directories.beside)};
  bool unnamedRefused = false;
  bool copied =
      temporary.unnamed && CopyWholeAhead(directories.listed, slot.name, temporary,
                                          probes_->CopyRules(), slot.prepared, unnamedRefused);
  if (temporary.unnamed && unnamedRefused) {
    probes_->RefuseUnnamed();
    temporary.unnamed = false;
  }
  // A named temporary goes to a staging directory where staging pays and
  // suits the directory beside: made there, it waits for no change of that
  // directory. Either way the name derives from the file's, so that the next
  // run that makes it in the same place takes over what a killed run left.
  if (!temporary.unnamed) {
    if (StagingSuits(directories.beside)) {
      std::string destination = beside_->text + "/" + slot.name;
      if (const int staging = probes_->Staging()->DirectoryFor(destination); staging >= 0) {
        temporary.into = staging;
        temporary.destination = std::move(destination);
      }
    }
    copied = CopyWholeAhead(directories.listed, slot.name, temporary, probes_->CopyRules(),
                            slot.prepared, unnamedRefused);
  }
  if (!copied) {
    GiveUp(slot.prepared);
    return;
  }
  // The walk's descriptor: it stays open as long as the listing. A staging
  // directory stays open as long as the file system object.
  slot.prepared.staged = temporary.into != directories.beside;
  slot.prepared.temporaryDirectory = slot.prepared.staged ? temporary.into : walker_.beside;
}

bool StatBatch::CloseReportsWrites(int beside) {
  return AnswerKept(beside_->closeReportsWrites,
                    [beside] { return CloseMayReportWritesOn(beside); });
}

bool StatBatch::StampWaitsForFlush(int beside) {
  return AnswerKept(beside_->stampWaitsForFlush,
                    [beside] { return StampWaitsForFlushOn(beside); });
}

bool StatBatch::StagingSuits(int beside) {
  StagingDirectories* staging = probes_->Staging();
  if (staging == nullptr || !staging->Worthwhile()) return false;
  return AnswerKept(beside_->stagingSuits, [staging, beside] { return staging->Suits(beside); });
}

void StatBatch::GiveUp(PreparedCopy& prepared) {
  prepared.Reset();
  probes_->ReleaseOpening();
}

void StatBatch::CloseOpened() {
  AssertOn(walk_, "StatBatch::CloseOpened");
  for (std::size_t i = 0; i < count_; ++i) {
    if (slots_[i].prepared.Valid()) GiveUp(slots_[i].prepared);
  }
}

StatBatch::Slot& StatBatch::Ready(std::size_t index) {
  AssertOn(walk_, "StatBatch::Ready");
  Slot& slot = slots_[index];
  unsigned spins = 0;
  while (!slot.described.load(std::memory_order_acquire)) {
    // While a worker finishes the slot it claimed, slots nobody has claimed,
    // this one or later ones, are described here; where queries wait, only up
    // to this one: a later one would hold the walk for a whole request.
    const std::size_t unclaimed = nextClaim_.load(std::memory_order_relaxed);
    if (unclaimed < (Waiting() ? index + 1 : count_) && DescribeNext(walker_)) continue;
    // Every slot is claimed: a worker finishes this one within one query.
    // Yield only if it seems not to be running.
    if (Waiting()) {
      std::this_thread::sleep_for(tuning::kPollWhileWaiting);
    } else if (++spins < tuning::kSpinsBeforeYield) {
      Relax();
    } else {
      std::this_thread::yield();
    }
  }
  return slot;
}

StatHelper::StatHelper(WorkerPool& pool, ThreadRole::Ref walk, bool shareQueries,
                       std::chrono::microseconds waitingQuery)
    : pool_(pool),
      walk_(walk),
      shareQueries_(shareQueries),
      waitingQuery_(waitingQuery),
      waitingWorkers_(WorkerPool::WorkersFor(WorkerPool::RequestCost::kWaiting)) {
  if (!shareQueries_) return;
  service_ = pool_.Join({[this] { return HasWork(); },
                         [this](WorkerPool::Lock& lock) { DescribeOffered(lock); }});
}

StatHelper::~StatHelper() {
  if (!shareQueries_) return;
  WorkerPool::Lock lock = pool_.Hold();
  offered_.store(nullptr, std::memory_order_relaxed);
  pool_.Leave(service_, lock);
}

bool StatHelper::WorthSharing(std::size_t count) { return count >= tuning::kWorthSharing; }

bool StatHelper::WorthOwnDescriptors(std::size_t count) {
  return count >= tuning::kWorthOwnDescriptors;
}

bool StatHelper::HasWork() const {
  const StatBatch* batch = offered_.load(std::memory_order_relaxed);
  if (batch == nullptr || batch->nextClaim_.load(std::memory_order_relaxed) >= batch->count_) {
    return false;
  }
  return batch->inside_ < (batch->Waiting() ? waitingWorkers_ : 1);
}

void StatHelper::Offer(StatBatch& batch) {
  AssertOn(walk_, "StatHelper::Offer");
  if (!shareQueries_ || !WorthSharing(batch.Count())) return;
  // Set once: a batch offered again may still have workers inside.
  if (batch.waitingQuery_ == kNotTimed) batch.waitingQuery_ = waitingQuery_;
  // Presumed to wait like the batch before, until its own queries are timed.
  if (lastWaiting_ && !batch.Judged()) batch.waiting_.store(true, std::memory_order_relaxed);
  batch.offeredSinceWithdrawn_ = true;
  WorkerPool::Lock lock = pool_.Hold();
  offered_.store(&batch, std::memory_order_release);
  if (batch.Waiting()) {
    ShareOut(batch, lock);
  } else {
    pool_.Wake(lock);
  }
}

void StatHelper::OfferAgain(StatBatch& batch) {
  AssertOn(walk_, "StatHelper::OfferAgain");
  const bool offered = offered_.load(std::memory_order_relaxed) == &batch;
  if (offered && batch.Waiting() && !batch.sharedOut_) {
    // A subdirectory's batch entered from here is presumed to wait as well.
    lastWaiting_ = true;
    const WorkerPool::Lock lock = pool_.Hold();
    ShareOut(batch, lock);
  }
  if (offered) return;
  const std::size_t claimed = batch.nextClaim_.load(std::memory_order_relaxed);
  if (claimed + tuning::kWorthSharing > batch.Count()) return;
  Offer(batch);
}

void StatHelper::Withdraw(StatBatch& batch) {
  AssertOn(walk_, "StatHelper::Withdraw");
  batch.withdrawn_.store(true, std::memory_order_relaxed);
  if (batch.Judged()) lastWaiting_ = batch.Waiting();
  // A worker reaches a batch only through offered_: one not offered since it
  // was last withdrawn has none inside.
  if (!batch.offeredSinceWithdrawn_) return;
  batch.offeredSinceWithdrawn_ = false;
  WorkerPool::Lock lock = pool_.Hold();
  if (offered_.load(std::memory_order_relaxed) == &batch) {
    offered_.store(nullptr, std::memory_order_relaxed);
  }
  // Each worker inside notices the withdrawal before its next claim, so this
  // waits for one request at most.
  pool_.AwaitPieces(lock, [&] { return batch.inside_ == 0; });
}

void StatHelper::ShareOut(StatBatch& batch, const WorkerPool::Lock& lock) {
  batch.sharedOut_ = true;
  pool_.Grow(waitingWorkers_, lock);
  const std::size_t unclaimed =
      batch.Count() - std::min(batch.Count(), batch.nextClaim_.load(std::memory_order_relaxed));
  pool_.Wake(lock, std::min(unclaimed, static_cast<std::size_t>(waitingWorkers_)));
}

void StatHelper::DescribeOffered(WorkerPool::Lock& lock) {
  AssertNotOn(walk_, "StatHelper::DescribeOffered");
  StatBatch& batch = *offered_.load(std::memory_order_relaxed);
  // The first worker in is the lead, through the batch's own descriptors;
  // the others share the walk's, which costs nothing beside a query that waits.
  const bool lead = !batch.leadInside_;
  if (lead) batch.leadInside_ = true;
  ++batch.inside_;
  lock.unlock();
  const StatBatch::Directories directories = lead ? batch.HelperDirectories() : batch.walker_;
  // Left for a newer batch (a subdirectory being entered) as soon as one is
  // offered; beside the lead, once the batch is found not to wait.
  while (offered_.load(std::memory_order_relaxed) == &batch && (lead || batch.Waiting()) &&
         !pool_.Stopping() && batch.DescribeNext(directories)) {
  }
  lock.lock();
  if (lead) batch.leadInside_ = false;
  --batch.inside_;
}
