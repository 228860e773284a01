// CopyJob: mirrors one source, a directory tree or a single file, into a
// destination directory. It reads its two arguments, makes sure the destination
// root exists, surveys the source to learn how much there is, then walks it
// again, making every directory and copying every file that is missing or out of
// date. Each failure becomes a "fel: " line and the job goes on; only an abort
// stops a pass.
//
// The job reaches the disk, the clock and the speaker only through a
// FileSystemPort and tells what it does only through a JobProgress; whoever
// runs it owns both.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "job/filesystem_port.h"
#include "job/job_progress.h"

// One failure of a run: what failed and the system's reason, kept even where the
// "fel: " line shows only the path.
struct JobFailure {
  NativeString subject;  // the destination path, or the destination argument
  OperationError reason;
};

// Everything the job knows about its run; fresh for every Run.
struct JobState {
  bool argumentsAccepted = false;
  bool sourceIsDirectory = false;  // the source argument names an existing directory
  bool sourceIsFile = false;       // the source argument names an existing file
  bool hadErrors = false;          // at least one "fel: " line was reported
  bool abortRequested = false;
  std::uint32_t filesDone = 0;        // files copied or found up to date
  std::uint32_t directoriesDone = 0;  // destination directories present or made
  std::uint32_t filesFound = 0;       // by the survey
  std::uint32_t directoriesFound = 0;
  std::int64_t kbDone = 0;   // KB of the files done (each file's whole KB)
  std::int64_t kbFound = 0;  // KB of the files found
  NativeString sourceArgument;       // as given: no trimming, no full path
  NativeString destinationArgument;  // as given
  NativeString errorList;  // "fel: " + subject + ", " for every failure, in order
  std::vector<JobFailure> failures;  // the same failures with their reasons
  // Divisor that keeps bar lengths small enough for any progress control.
  std::int64_t barScale = 1;
  // Local time of day, as a fraction of a day, when the copy pass started.
  double copyStartedAt = 0;
};

class CopyJob : private CopyProgressListener, private FlushProgressListener {
 public:
  // `arguments` are the command-line arguments without the program itself.
  CopyJob(JobProgress& progress, FileSystemPort& fs, std::vector<NativeString> arguments);

  // Runs the whole job once; afterwards State().hadErrors tells the outcome.
  void Run();
  const JobState& State() const { return state_; }

 private:
  // Takes the arguments and judges them; true when they were accepted.
  bool ReadArguments();
  // Makes sure the destination root exists and confines the writes below it.
  void PrepareDestinationRoot();
  // Asks the display whether the user has asked to abort, and remembers it.
  void CheckForAbort();
  // A failure of `subject`: its "fel: " line (with `detail` after the path when
  // given) is reported at once and appended to the error list.
  void ReportFailure(const NativeString& subject, const OperationError& reason,
                     const NativeString& detail = {});

  // The listing of `path` for either pass: the path itself for a single-file
  // source, else every entry of the directory. Null when it cannot be opened.
  // `destinationDir`, when given, is where the listed entries have namesakes.
  std::unique_ptr<DirectoryListing> OpenListing(const NativeString& path,
                                                const NativeString& destinationDir = {});
  // The destination path of `source`, a path below the source argument.
  NativeString DestinationOf(const NativeString& source) const;
  bool MustSkip(const DirEntry& entry) const;

  // The survey: counts directories, files and KB below `path`.
  void Survey(const NativeString& path);
  // The copy pass: mirrors `path` under the destination.
  void CopyTree(const NativeString& path);
  void CopyDirectoryEntry(const NativeString& path, const DirEntry& entry);
  void CopyFileEntry(const NativeString& path, const DirEntry& entry);
  // Judges one file found while listing `dir` and copies it when needed; true
  // when the destination holds the file afterwards.
  bool CopyOneFile(const NativeString& dir, const DirEntry& entry);
  CopyAnswer CopyProgress(std::int64_t totalTransferred) override;
  // Waits until what the run wrote is on the destination's device; a failure,
  // or an Abort while it waits, is reported against the destination argument.
  void FlushToDevice();
  CopyAnswer FlushProgress(std::int64_t bytesLeft) override;

  JobProgress& progress_;
  FileSystemPort& fs_;
  std::vector<NativeString> arguments_;
  JobState state_;
  FileIdentity destinationRoot_;
  // Identities of the directories being listed, source root first.
  std::vector<FileIdentity> descentPath_;
};
