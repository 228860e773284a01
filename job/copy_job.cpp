// The job's sequence: arguments, destination root, survey, bar scale, copy
// pass, outcome.
#include "job/copy_job.h"

#include <utility>

#include "job/directory_skip_rule.h"
#include "job/progress_arithmetic.h"

CopyJob::CopyJob(JobProgress& progress, FileSystemPort& fs, std::vector<NativeString> arguments)
    : progress_(progress), fs_(fs), arguments_(std::move(arguments)) {}

bool CopyJob::ReadArguments() {
  if (arguments_.size() != 2) return false;
  // Taken exactly as given: the destination mirrors the source's own spelling.
  state_.sourceArgument = arguments_[0];
  state_.destinationArgument = arguments_[1];
  state_.sourceIsDirectory = fs_.IsExistingDirectory(state_.sourceArgument);
  state_.sourceIsFile = fs_.IsExistingFile(state_.sourceArgument);
  return (state_.sourceIsDirectory || state_.sourceIsFile) && !state_.sourceArgument.empty() &&
         !state_.destinationArgument.empty();
}

void CopyJob::CheckForAbort() {
  if (progress_.AbortRequested()) state_.abortRequested = true;
}

void CopyJob::ReportFailure(const NativeString& subject, const OperationError& reason,
                            const NativeString& detail) {
  const NativeString line =
      NATIVE("fel: ") + subject + (detail.empty() ? NativeString() : NATIVE(" ") + detail);
  progress_.ErrorReported(line);
  state_.failures.push_back({subject, reason});
  state_.errorList += line + NATIVE(", ");
  state_.hadErrors = true;
}

void CopyJob::PrepareDestinationRoot() {
  // The job goes on even when the root cannot be made: every entry then fails
  // on its own and is listed.
  const NativeString root = fs_.ToLongPath(state_.destinationArgument);
  if (!fs_.IsExistingDirectory(root)) {
    if (const OperationError error = fs_.MakeDirectoryPath(root); error.Failed()) {
      ReportFailure(state_.destinationArgument, error);
      return;
    }
  }
  // From here on nothing below the root is written through a link, and the root
  // itself is never surveyed or copied into itself.
  fs_.ConfineWritesBeneath(root);
  destinationRoot_ = fs_.IdentityOf(root);
}

void CopyJob::Run() {
  progress_.RunStarted();
  state_ = JobState{};
  state_.argumentsAccepted = ReadArguments();
  NativeString summary = state_.sourceArgument + NATIVE(" ") + state_.destinationArgument;

  if (!state_.argumentsAccepted) {
    // A tone of its own, and only OK to press.
    fs_.Beep(440, 100);
    state_.hadErrors = true;
    progress_.ArgumentsRejected(NATIVE("fel: ") + summary);
    return;
  }

  progress_.WorkStarted();
  PrepareDestinationRoot();
  summary = NATIVE("ok: ") + summary;

  // The source root is the first directory on the descent path.
  descentPath_.assign(1, fs_.IdentityOf(state_.sourceArgument));
  if (!state_.abortRequested) Survey(state_.sourceArgument);

  state_.barScale = ComputeBarScale(state_.kbFound);
  progress_.OverallBarLength(state_.kbFound / state_.barScale);

  state_.copyStartedAt = DayFraction(fs_.LocalTimeOfDay());
  progress_.CopyPassStarted(state_.copyStartedAt, state_.barScale);
  if (!state_.abortRequested) CopyTree(state_.sourceArgument);

  // "ok: " is believed the moment it shows: the drive may be pulled right
  // after. So the run ends only once its writes are on the device.
  FlushToDevice();
  progress_.WorkEnded();
  fs_.Beep(400, 100);
  progress_.RunFinished(state_.hadErrors ? state_.errorList : summary);
}

void CopyJob::FlushToDevice() {
  // Abort, pressed before the flush or while it waits, ends the run without
  // waiting for the device (the system still writes what it holds) and makes
  // the flush a failure: the outcome never says "ok: " for writes that may
  // still be lost. A run that wrote nothing has nothing to flush.
  if (const OperationError error = fs_.FlushWrites(*this); error.Failed()) {
    ReportFailure(state_.destinationArgument, error, fs_.ErrorText(error));
  }
}

CopyAnswer CopyJob::FlushProgress(std::int64_t bytesLeft) {
  progress_.WritingToDevice(bytesLeft < 0 ? -1 : bytesLeft / 1024);
  CheckForAbort();
  return state_.abortRequested ? CopyAnswer::kCancel : CopyAnswer::kContinue;
}

std::unique_ptr<DirectoryListing> CopyJob::OpenListing(const NativeString& path,
                                                      const NativeString& destinationDir) {
  // A single-file source is listed as itself. Where a directory's pattern is
  // its path (POSIX), either is listed the same way and nothing is asked.
  const NativeString allEntries = fs_.AllEntriesPattern(path);
  const NativeString pattern = allEntries != path && fs_.IsExistingFile(path) ? path : allEntries;
  CheckForAbort();
  if (destinationDir.empty()) return fs_.ListEntries(pattern);
  return fs_.ListEntriesBeside(pattern, fs_.ToLongPath(destinationDir));
}

NativeString CopyJob::DestinationOf(const NativeString& source) const {
  // Every path the passes visit is the source argument with "/name" parts
  // appended, so the relative part is found by text alone.
  return state_.destinationArgument + source.substr(state_.sourceArgument.size());
}

bool CopyJob::MustSkip(const DirEntry& entry) const {
  return MustSkipDirectory(entry, destinationRoot_, descentPath_);
}
