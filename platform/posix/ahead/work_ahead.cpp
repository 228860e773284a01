// The door to the work done ahead of the walk: every piece, owned here, and
// the one reading of the switch.
#include "platform/posix/ahead/work_ahead.h"

#include <optional>
#include <utility>

#include "platform/posix/ahead/ahead_filler.h"
#include "platform/posix/ahead/directory_stream.h"
#include "platform/posix/ahead/old_versions.h"
#include "platform/posix/ahead/probes_ahead.h"
#include "platform/posix/ahead/staging_directories.h"
#include "platform/posix/ahead/stat_helper.h"
#include "platform/posix/ahead/tree_reader.h"
#include "platform/posix/ahead/worker_pool.h"
#include "platform/posix/confined_root.h"
#include "platform/posix/entry_status.h"

// Declared in the order they may be stopped in reverse: the pool outlives
// every service, the staging directories outlive the pieces that make copies
// in them, and the releaser closes what still waits first. The services join
// the pool in the order declared, which is the order its workers ask them for
// work in: the batch the walk is waiting for (the helper), the tree reader's
// directories ahead within its window, a file filled ahead a step at a time,
// and last the closing of what the walk let go of, which the walk does itself
// should too much wait.
struct WorkAhead::Pieces {
  Pieces(const Settings& settings, const Collaborators& collaborators)
      : settings(settings),
        walk(collaborators.walk),
        open(collaborators.open),
        confined(collaborators.confined),
        pool(WorkerPool::WorkersFor(WorkerPool::RequestCost::kCpu)),
        staging(walk),
        helper(pool, walk, settings.on, settings.waitingQuery),
        probes(walk),
        reader({.pool = pool, .probes = probes, .walk = walk, .waitingQuery = settings.waitingQuery}),
        filler(pool, walk, settings.fillAheadFrom),
        releaser(pool, walk, settings.on) {
    probes.AllowUnnamed(settings.unnamedTemporaries);
    probes.SetCopyAheadRules({settings.copyAheadUpTo, settings.umask, settings.mayChangeOwners,
                              settings.user, settings.group});
    if (settings.on) probes.SetStaging(&staging);
  }

  const Settings settings;
  const ThreadRole& walk;
  OpenDirectories& open;
  ConfinedRoot& confined;
  // The workers of every piece below; declared before what they serve, so
  // that it outlives them.
  WorkerPool pool;
  // Where small files copied ahead are made on file systems without unnamed files.
  StagingDirectories staging;
  // Shares the status queries of a live listing's batches with the pool.
  StatHelper helper;
  ProbesAhead probes;
  // The source's listings of both passes, read ahead by the pool and the walk.
  TreeReader reader;
  bool copyPassBegun = false;
  // Fills large files opened ahead while the walk copies the one before.
  AheadFiller filler;
  // Frees replaced files' old versions, and closes copies put in place, beside the walk.
  OldVersionReleaser releaser;
  // The directory made last, until a listing beside a directory opens: when
  // that listing is beside it, it holds nothing the run did not put there;
  // and whether making it counted as waiting.
  std::string directoryMadeLast;
  bool directoryMadeLastWaited = false;
  // How long making the directory before the last took; nothing before the
  // first. And how many the run has made, counted up to the two that decide
  // whether staging pays.
  std::optional<std::chrono::steady_clock::duration> madeBeforeTook;
  int directoriesMade = 0;
};

WorkAhead::WorkAhead(const Settings& settings, const Collaborators& collaborators)
    : pieces_(std::make_unique<Pieces>(settings, collaborators)) {}

WorkAhead::~WorkAhead() = default;

void WorkAhead::StartSurvey(const std::string& source, const std::string& destination) {
  if (!pieces_->settings.on) return;
  pieces_->reader.Start(source, IdentityFollowing(destination));
}

bool WorkAhead::TakeSurveyListing(const std::string& pattern,
                                  std::unique_ptr<DirectoryListing>& listing) {
  return pieces_->reader.Take(pattern, listing);
}

void WorkAhead::StartCopyPass(const std::string& source, const std::string& destinationDir) {
  Pieces& pieces = *pieces_;
  // The copy pass judges every entry as it is now: the survey's listings are
  // dropped, and the copy pass's own are read at most a small window ahead.
  if (pieces.copyPassBegun) return;
  pieces.copyPassBegun = true;
  pieces.reader.Stop();
  if (pieces.settings.on && pieces.confined.IsRoot(destinationDir)) {
    pieces.reader.Start(source, IdentityFollowing(destinationDir),
                        UniqueFd(pieces.confined.DuplicateRoot()));
  }
}

bool WorkAhead::TakeCopyPassListing(const std::string& pattern,
                                    const std::string& destinationDir,
                                    std::unique_ptr<DirectoryListing>& listing, int& openError) {
  return pieces_->reader.Take(pattern, destinationDir, listing, openError);
}

std::unique_ptr<DirectoryListing> WorkAhead::ListLive(LiveListing listing) {
  Pieces& pieces = *pieces_;
  AssertOn(pieces.walk, "WorkAhead::ListLive");
  const std::string& destinationDir = listing.destinationDir;
  // Probes are queried ahead only where ProbeFile reaches them the same way:
  // from the confined root, never through a link. A listing beside a
  // destination marks its entries' places, whether or not anything is done
  // ahead for them.
  DirectoryStream::Beside beside;
  beside.text = destinationDir;
  beside.marksPlaces = !destinationDir.empty();
  if (pieces.settings.on && !destinationDir.empty() &&
      pieces.confined.Contains(destinationDir + "/-")) {
    beside.directory.Reset(pieces.confined.OpenDirectory(destinationDir));
  }
  beside.madeEmpty = !destinationDir.empty() && destinationDir == pieces.directoryMadeLast;
  beside.madeWaiting = beside.madeEmpty && pieces.directoryMadeLastWaited;
  if (!destinationDir.empty()) pieces.directoryMadeLast.clear();
  const DirectoryStream::Collaborators collaborators{.open = pieces.open,
                                                     .helper = pieces.helper,
                                                     .probes = pieces.probes,
                                                     .filler = pieces.filler,
                                                     .releaser = pieces.releaser,
                                                     .walk = pieces.walk};
  return std::make_unique<DirectoryStream>(std::move(listing.directory), std::move(listing.text),
                                           collaborators, std::move(beside));
}

bool WorkAhead::TakeProbe(const ListingPlace& place, FileStatus& status) {
  return pieces_->probes.Take(place, status);
}

bool WorkAhead::TakeDirectoryFound(const ListingPlace& place) {
  return pieces_->probes.TakeDirectory(place);
}

PreparedCopy WorkAhead::TakePreparedCopy(const ListingPlace& place) {
  PreparedCopy* prepared = pieces_->probes.TakePrepared(place);
  if (prepared == nullptr) return {};
  // The filler lets go of it first, its filled bytes counted.
  pieces_->filler.TakeBack(*prepared);
  return std::move(*prepared);
}

bool WorkAhead::GiveBackFilledSpace() { return pieces_->filler.GiveBackSpace(); }

void WorkAhead::WroteAt(const std::string& path) { pieces_->probes.NoteWrite(path); }

void WorkAhead::DirectoryMade(const std::string& path, std::chrono::steady_clock::duration took) {
  Pieces& pieces = *pieces_;
  AssertOn(pieces.walk, "WorkAhead::DirectoryMade");
  pieces.directoryMadeLast = path;
  // One slow making proves little: a busy local disk has a rare one, and the
  // first of a run there often takes 60 to 80 us. Two in a row are the file
  // system's own; the first alone only where it took as long as a query that
  // waits (a share's round trip).
  const auto waited = [&](std::chrono::steady_clock::duration made) {
    return made > pieces.settings.waitingDirectoryMade;
  };
  pieces.directoryMadeLastWaited = pieces.madeBeforeTook
                                       ? waited(took) && waited(*pieces.madeBeforeTook)
                                       : took > pieces.settings.waitingQuery;
  // Staging is judged once, by the run's first two makings, each a round trip.
  if (pieces.directoriesMade == 1 && *pieces.madeBeforeTook >= pieces.settings.stagingFrom &&
      took >= pieces.settings.stagingFrom) {
    pieces.staging.MarkWorthwhile();
  }
  if (pieces.directoriesMade < 2) ++pieces.directoriesMade;
  pieces.madeBeforeTook = took;
}

void WorkAhead::DestinationConfined() {
  if (pieces_->settings.on) pieces_->staging.SetRoot(UniqueFd(pieces_->confined.DuplicateRoot()));
}

void WorkAhead::WalkEnded() { pieces_->staging.Clear(); }

void WorkAhead::Release(UniqueFd old, std::int64_t bytes) {
  pieces_->releaser.Release(std::move(old), bytes);
}

std::size_t WorkAhead::SurveyListingsTaken() const { return pieces_->reader.SurveyTaken(); }
bool WorkAhead::SurveyReadingEnded() const { return pieces_->reader.ReadingEnded(); }
std::size_t WorkAhead::CopyPassListingsTaken() const { return pieces_->reader.CopyPassTaken(); }
std::int64_t WorkAhead::FilledBytes() const { return pieces_->filler.FilledBytes(); }
