// JobDisplay: turns what a copy job reports into the texts, bars and buttons of a
// job window. Written once for every view; the views only put it on screen.
//
//   survey strip        directories / files / KB found
//   copy-count strip    directories / files / KB done, elapsed, remaining
//   current-entry strip the entry being looked at
//   destination strip   the destination directory being made sure of
//   message strip       each "fel: " line as it happens, then the outcome
//   overall bar, file bar, Abort while the job works, OK afterwards
//
// While one file copies, the elapsed time and the overall bar move with its
// progress, so that a long file does not look like a hang; after each file
// they show the job's own totals again.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "job/filesystem_port.h"
#include "job/job_progress.h"
#include "window/job_window.h"

class JobDisplay : public JobProgress {
 public:
  // The local time of day, from the same clock the job times its copy pass by.
  using Clock = std::function<TimeOfDay()>;

  // `usage` says how to start the program, for a start whose arguments are refused.
  // Without a clock the elapsed time moves only after each file.
  JobDisplay(JobWindow& window, std::string usage, Clock clock = {})
      : window_(window),
        showsProgress_(window.ShowsProgress()),
        usage_(std::move(usage)),
        clock_(std::move(clock)) {}

  void RunStarted() override;
  void ArgumentsRejected(const NativeString& line) override;
  void WorkStarted() override;
  void DirectoriesFound(std::uint32_t directoriesFound) override;
  void FilesFound(std::uint32_t filesFound, std::int64_t kbFound) override;
  void EntryLookedAt(const NativeString& name) override;
  void OverallBarLength(std::int64_t length) override;
  void CopyPassStarted(double startedAt, std::int64_t barScale) override;
  void DestinationDirectoryChecked(const NativeString& path) override;
  void DirectoriesDone(std::uint32_t directoriesDone) override;
  void FileStarted(std::int64_t length) override;
  void FileProgressed(std::int64_t position) override;
  void FileFinished(const CopyPassTotals& totals) override;
  void WritingToDevice(std::int64_t kbLeft) override;
  void ErrorReported(const NativeString& line) override;
  void WorkEnded() override;
  void RunFinished(const NativeString& outcome) override;
  bool AbortRequested() override;

 private:
  void ShowOverall(std::int64_t position);
  void ShowElapsed(const std::string& text);

  JobWindow& window_;
  const bool showsProgress_;
  std::string usage_;
  Clock clock_;
  // What the copy pass told us, and what the copy-count strip and the overall
  // bar show now, so that a progress step writes only what changed.
  bool copyPassStarted_ = false;
  double copyStartedAt_ = 0;
  std::int64_t barScale_ = 1;
  std::int64_t kbDone_ = 0;
  std::int64_t overallShown_ = -1;
  std::string elapsedShown_;
  // The entry named last, for the strip that the wait for the device borrowed.
  std::string lastEntry_;
  bool writingToDeviceShown_ = false;
  // Every "fel: " line of the run so far, as shown.
  std::vector<std::string> failureLines_;
};
