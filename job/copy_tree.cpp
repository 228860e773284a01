// The copy pass: walks the source again and mirrors it under the destination.
#include "job/copy_job.h"
#include "job/progress_arithmetic.h"

void CopyJob::CopyTree(const NativeString& path) {
  // Its entries have their namesakes in the matching destination directory.
  // The survey counts a directory that cannot be listed as empty; here it is
  // a failure, since its part of the mirror is missing.
  const NativeString destination = DestinationOf(path);
  const auto listing = OpenListing(path, destination);
  if (!listing) {
    const OperationError error = fs_.ListingFailure();
    ReportFailure(destination, error, fs_.ErrorText(error));
    return;
  }
  DirEntry entry;
  while (listing->Next(entry)) {
    CheckForAbort();
    progress_.EntryLookedAt(entry.name);
    if (entry.attributes & kAttributeDirectory) {
      if (!MustSkip(entry)) CopyDirectoryEntry(path, entry);
    } else {
      CopyFileEntry(path, entry);
    }
    if (state_.abortRequested) break;
  }
}

void CopyJob::CopyDirectoryEntry(const NativeString& path, const DirEntry& entry) {
  const NativeString destination = DestinationOf(path) + kSeparator + entry.name;
  progress_.DestinationDirectoryChecked(destination);
  const NativeString destinationLong = fs_.ToLongPath(destination);
  // Present, or made now with the source directory's attributes. No ancestors
  // are made here: the walk has made or reported the parent already.
  bool present = fs_.IsExistingDirectory(destinationLong, entry.place);
  if (!present) {
    const OperationError error = fs_.MakeDirectory(destinationLong);
    present = !error.Failed();
    if (present) {
      // A directory without its source's owner or permissions is still a
      // usable copy; it keeps the defaults it was made with. The owner comes
      // first: changing it may clear the set-group bit.
      fs_.CopyOwnership(fs_.ToLongPath(path + kSeparator + entry.name), destinationLong);
      fs_.SetAttributes(destinationLong, entry.attributes);
    } else {
      // A directory's line names only the path, unless the reason is one no
      // system call gave: the name taken by another directory of this run.
      ReportFailure(destination, error, error.nameTaken ? fs_.ErrorText(error) : NativeString());
    }
  }
  if (present) ++state_.directoriesDone;
  progress_.DirectoriesDone(state_.directoriesDone);
  // Descend even when it could not be made: its files then fail one by one.
  descentPath_.push_back(entry.identity);
  CopyTree(path + kSeparator + entry.name);
  descentPath_.pop_back();
}

void CopyJob::CopyFileEntry(const NativeString& path, const DirEntry& entry) {
  // Counted when the destination holds the file afterwards.
  if (CopyOneFile(path, entry)) {
    ++state_.filesDone;
    state_.kbDone += FileKB(entry.size);
  }
  // The bar and the times move after failed files too.
  CopyPassTotals totals;
  totals.filesDone = state_.filesDone;
  totals.kbDone = state_.kbDone;
  totals.overallBarPosition = state_.kbDone / state_.barScale;
  totals.elapsedSeconds =
      ElapsedSeconds(state_.copyStartedAt, DayFraction(fs_.LocalTimeOfDay()));
  // Early rates say little; the estimate appears after half a minute.
  if (totals.elapsedSeconds > 30 && state_.kbDone > 0) {
    totals.remainingSeconds =
        RemainingSeconds(totals.elapsedSeconds, state_.kbFound, state_.kbDone);
  }
  progress_.FileFinished(totals);
}
