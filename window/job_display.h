// JobDisplay: turns what a copy job reports into the texts, bars and buttons of a
// job window. Written once for every view; the views only put it on screen.
//
//   survey strip        directories / files / KB found
//   copy-count strip    directories / files / KB done, elapsed, remaining
//   current-entry strip the entry being looked at
//   destination strip   the destination directory being made sure of
//   message strip       each "fel: " line as it happens, then the outcome
//   overall bar, file bar, Abort while the job works, OK afterwards
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "job/job_progress.h"
#include "window/job_window.h"

class JobDisplay : public JobProgress {
 public:
  // `usage` says how to start the program, for a start whose arguments are refused.
  JobDisplay(JobWindow& window, std::string usage)
      : window_(window), showsProgress_(window.ShowsProgress()), usage_(std::move(usage)) {}

  void RunStarted() override;
  void ArgumentsRejected(const NativeString& line) override;
  void WorkStarted() override;
  void DirectoriesFound(std::uint32_t directoriesFound) override;
  void FilesFound(std::uint32_t filesFound, std::int64_t kbFound) override;
  void EntryLookedAt(const NativeString& name) override;
  void OverallBarLength(std::int64_t length) override;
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
  JobWindow& window_;
  const bool showsProgress_;
  std::string usage_;
  // Every "fel: " line of the run so far, as shown.
  std::vector<std::string> failureLines_;
};
