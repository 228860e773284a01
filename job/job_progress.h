// JobProgress: what a copy job reports while it runs, in the job's own terms.
//
// The job calls these in the order things happen and asks AbortRequested at
// every listing entry, before every listing and file copy, and at every copy
// progress step; that frequent call is where a display processes its waiting
// events, so it must cost next to nothing when nothing is waiting. How a report
// turns into bars and texts is the display's business (window/job_display.h);
// the tests record the reports instead.
#pragma once

#include <cstdint>
#include <optional>

#include "job/native_string.h"

// The copy pass's running totals, reported after every file.
struct CopyPassTotals {
  std::uint32_t filesDone = 0;        // copied or found up to date
  std::int64_t kbDone = 0;            // KB of those files
  std::int64_t overallBarPosition = 0;  // kbDone in overall-bar units
  std::int64_t elapsedSeconds = 0;    // since the copy pass started
  // At the average rate so far; known once enough time has passed.
  std::optional<std::int64_t> remainingSeconds;
};

class JobProgress {
 public:
  virtual ~JobProgress() = default;

  // The run begins; whatever shows it should appear now, before any work.
  virtual void RunStarted() = 0;
  // The arguments were refused; `line` is the "fel: " line naming them.
  // The run ends here: nothing else is reported.
  virtual void ArgumentsRejected(const NativeString& line) = 0;
  // The arguments were accepted; from now until WorkEnded the user may abort.
  virtual void WorkStarted() = 0;

  // The survey's counts, each time one grows.
  virtual void DirectoriesFound(std::uint32_t directoriesFound) = 0;
  virtual void FilesFound(std::uint32_t filesFound, std::int64_t kbFound) = 0;
  // The name of the listing entry being looked at, in either pass.
  virtual void EntryLookedAt(const NativeString& name) = 0;
  // The overall bar's full length, in bar units, once the survey is done.
  virtual void OverallBarLength(std::int64_t length) = 0;

  // The copy pass begins. Its elapsed time counts from the clock reading
  // `startedAt` (a fraction of a day, as DayFraction gives it); `barScale`
  // turns KB into overall-bar units and bytes into file-bar units.
  virtual void CopyPassStarted(double startedAt, std::int64_t barScale) = 0;
  // The destination directory being made sure of (found or made).
  virtual void DestinationDirectoryChecked(const NativeString& path) = 0;
  // Destination directories present or made so far.
  virtual void DirectoriesDone(std::uint32_t directoriesDone) = 0;
  // A file is being judged and perhaps copied; its bar runs from 0 to `length`.
  virtual void FileStarted(std::int64_t length) = 0;
  // Its copy reached `position`, in the same units.
  virtual void FileProgressed(std::int64_t position) = 0;
  // A file is done, copied, up to date or failed.
  virtual void FileFinished(const CopyPassTotals& totals) = 0;

  // The walk is done and the run waits for its writes to reach the device;
  // `kbLeft` is what the system still holds to write, -1 when unknown.
  virtual void WritingToDevice(std::int64_t kbLeft) = 0;

  // A "fel: " line, the moment its failure happens.
  virtual void ErrorReported(const NativeString& line) = 0;
  // No more work will be done; abort is no longer offered.
  virtual void WorkEnded() = 0;
  // The outcome: the "ok: " line after a clean run, else the whole error list.
  virtual void RunFinished(const NativeString& outcome) = 0;

  // True once the user has asked to abort.
  virtual bool AbortRequested() = 0;
};
