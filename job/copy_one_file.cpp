// One file: the freshness test, the copy with its per-file bar, and the report.
#include "job/copy_job.h"
#include "job/freshness.h"
#include "job/progress_arithmetic.h"

bool CopyJob::CopyOneFile(const NativeString& dir, const NativeString& name, std::int64_t size,
                          PackedStamp stamp) {
  // 1.
  view_.PumpEvents();
  // 2. Destination by text; in a single-file job dir is the source file itself.
  const NativeString target = DestinationOf(dir) + kSeparator + name;
  // 3. Source.
  const bool singleFileJob = fOk && !dOk;
  const NativeString source = singleFileJob ? dir : dir + kSeparator + name;
  // 4. Long forms. The platform resolves relative and doubled-separator paths
  // itself, so both sides take the same rule.
  const NativeString sourceLong = fs_.ToLongPath(source);
  const NativeString targetLong = fs_.ToLongPath(target);
  // 5-6. The destination's stamp and size in one query, without write access: a
  // read-only destination that is current counts as up to date.
  const FileStatus destination = fs_.ProbeFile(targetLong);
  // 7.
  const bool copyNeeded = CopyNeeded(destination.stamp, destination.size, stamp, size);
  // 8. The per-file bar, shown from the first file on.
  view_.ShowProgressBar2();
  view_.SetBarMinimum(ProgressBar::kProgressBar2, 0);
  view_.SetBarMaximum(ProgressBar::kProgressBar2, size / barScale);
  view_.SetBarPosition(ProgressBar::kProgressBar2, 0);
  // 9. The platform replaces the destination only once the copy is complete, so
  // a failed or cancelled copy leaves the old file and no partial one.
  const ErrorCode error = copyNeeded ? fs_.CopyWithProgress(sourceLong, targetLong, *this, abortDo) : 0;
  // 10. The system's code is read once, where the copy failed.
  if (error != 0) {
    ReportError(NATIVE("fel: ") + target + NATIVE(" ") + fs_.ErrorText(error));
  }
  return error == 0;
}

CopyAnswer CopyJob::CopyProgress(std::int64_t totalTransferred) {
  view_.PumpEvents();
  view_.SetBarPosition(ProgressBar::kProgressBar2, totalTransferred / barScale);
  return abortDo ? CopyAnswer::kCancel : CopyAnswer::kContinue;
}
