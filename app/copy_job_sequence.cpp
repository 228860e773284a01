// The job sequence: arguments, destination root, survey, scale, copy pass, outcome.
#include <utility>

#include "job/copy_job.h"
#include "job/progress_arithmetic.h"

CopyJob::CopyJob(JobView& view, FileSystemPort& fs, std::vector<NativeString> arguments)
    : view_(view), fs_(fs), arguments_(std::move(arguments)) {}

bool CopyJob::ReadParams() {
  // 1. Exactly two arguments.
  if (arguments_.size() != 2) return false;
  // 2. Taken as given: no trimming, no full path, no separator handling.
  strfrdir = arguments_[0];
  strtodir = arguments_[1];
  // 3. What the source names, on the plain path.
  dOk = fs_.IsExistingDirectory(strfrdir);
  fOk = fs_.IsExistingFile(strfrdir);
  // 4. Accepted when the source exists and neither argument is empty.
  return (dOk || fOk) && !strfrdir.empty() && !strtodir.empty();
}

void CopyJob::ReportError(const NativeString& line) {
  view_.SetSimpleText(TextBar::kInfobar, line);
  strfel += line + NATIVE(", ");
  itserror = true;
}

void CopyJob::RunCopyJob() {
  // 1. Show the window at once.
  view_.ShowAndRepaint();
  // 2. Fresh state.
  abortDo = false;
  itserror = false;
  nfiles = ndirs = nf = nd = 0;
  nsize = ns = 0;
  barScale = 1;
  // 3. The OK button shares the Abort button's place.
  view_.SetOkButtonLeft(view_.AbortButtonLeft());
  // 4-6. Arguments, summary line, empty error list.
  bOk = ReadParams();
  NativeString summary = strfrdir + NATIVE(" ") + strtodir;
  strfel.clear();

  if (!bOk) {
    // 8. Rejected: its own tone, the OK button stays, the "fel: " summary.
    fs_.Beep(440, 100);
    view_.SetButtonVisible(JobButton::kAbort, false);
    summary = NATIVE("fel: ") + summary;
    itserror = true;
    view_.SetSimpleText(TextBar::kInfobar, summary);
    return;
  }

  // 7.1 Running: only Abort is offered.
  view_.SetButtonVisible(JobButton::kOk, false);
  view_.SetButtonVisible(JobButton::kAbort, true);
  // 7.2 The destination root; the job goes on even when it cannot be made.
  const NativeString rootLong = fs_.ToLongPath(strtodir);
  if (!fs_.IsExistingDirectory(rootLong) && !fs_.MakeDirectoryPath(rootLong)) {
    ReportError(NATIVE("fel: ") + strtodir);
  } else {
    // From here on nothing below the root is written through a link, and the
    // root itself is never surveyed or copied into itself.
    fs_.ConfineWritesBeneath(rootLong);
    destinationRoot_ = fs_.IdentityOf(rootLong);
  }
  // 7.3
  summary = NATIVE("ok: ") + summary;
  // 7.4 Survey. The source root is the first directory on the descent path.
  descentPath_.assign(1, fs_.IdentityOf(strfrdir));
  if (!abortDo) CountTree(strfrdir);
  // 7.5 Scale and range of the overall bar.
  view_.SetBarMinimum(ProgressBar::kProgressBar1, 0);
  barScale = ComputeBarScale(nsize);
  view_.SetBarMaximum(ProgressBar::kProgressBar1, nsize / barScale);
  // 7.6-7.7 Copy pass.
  t0 = DayFraction(fs_.LocalTimeOfDay());
  if (!abortDo) CopyTree(strfrdir);
  // 7.8 Outcome.
  view_.SetButtonVisible(JobButton::kAbort, false);
  fs_.Beep(400, 100);
  view_.SetButtonVisible(JobButton::kOk, true);
  view_.SetSimpleText(TextBar::kInfobar, itserror ? strfel : summary);
}
