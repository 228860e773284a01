// One file: the freshness test, the copy with its per-file bar, and the report.
#include "job/copy_job.h"
#include "job/freshness.h"
#include "job/progress_arithmetic.h"

bool CopyJob::CopyOneFile(const NativeString& dir, const DirEntry& entry) {
  CheckForAbort();
  // In a single-file job `dir` is the source file itself, listed as its only entry.
  const NativeString target = DestinationOf(dir) + kSeparator + entry.name;
  const bool singleFileJob = state_.sourceIsFile && !state_.sourceIsDirectory;
  const NativeString source = singleFileJob ? dir : dir + kSeparator + entry.name;
  // The platform resolves relative and doubled-separator paths itself, so both
  // sides take the same rule.
  const NativeString sourceLong = fs_.ToLongPath(source);
  const NativeString targetLong = fs_.ToLongPath(target);
  // The destination's stamp and size in one query, without write access: a
  // read-only destination that is current counts as up to date.
  const FileStatus destination = fs_.ProbeFile(targetLong, entry.place);
  const bool copyNeeded = CopyNeeded(destination.stamp, destination.size, entry.stamp, entry.size);
  progress_.FileStarted(entry.size / state_.barScale);
  if (!copyNeeded) return true;
  // The platform replaces the destination only once the copy is complete, so a
  // failed or cancelled copy leaves the old file and no partial one.
  const OperationError error = fs_.CopyWithProgress(sourceLong, targetLong, *this, entry.place);
  if (error.Failed()) {
    ReportFailure(target, error, fs_.ErrorText(error));
    return false;
  }
  return true;
}

CopyAnswer CopyJob::CopyProgress(std::int64_t totalTransferred) {
  CheckForAbort();
  progress_.FileProgressed(totalTransferred / state_.barScale);
  return state_.abortRequested ? CopyAnswer::kCancel : CopyAnswer::kContinue;
}
