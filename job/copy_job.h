// CopyJob: the job state and the job's procedures: reading the arguments, the
// survey pass, the copy pass and the copy of one file. It talks only to a JobView
// and a FileSystemPort; the window object that shows it owns it.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/filesystem_port.h"
#include "window/job_view.h"

class CopyJob : public CopyProgressListener {
 public:
  // `arguments` are the command-line arguments without the program itself.
  CopyJob(JobView& view, FileSystemPort& fs, std::vector<NativeString> arguments);

  // The job sequence, run once by the window's creation handler.
  void RunCopyJob();
  // Reads and judges the arguments; true when they were accepted.
  bool ReadParams();
  // The Abort button's handler: the running pass notices the flag at its next check.
  void abortButtonClick() { abortDo = true; }

  // Survey pass: counts directories, files and KB below `path`.
  void CountTree(const NativeString& path);
  // Copy pass: mirrors `path` under the destination.
  void CopyTree(const NativeString& path);
  // Judges one file found while listing `dir` and copies it when needed; true
  // when the destination holds the file afterwards.
  bool CopyOneFile(const NativeString& dir, const NativeString& name, std::int64_t size,
                   PackedStamp stamp);
  CopyAnswer CopyProgress(std::int64_t totalTransferred) override;

  // Job state, in the order the window object declares it.
  bool bOk = false;       // the arguments were accepted
  bool dOk = false;       // the source names an existing directory
  bool fOk = false;       // the source names an existing file
  bool itserror = false;  // at least one error was reported in this run
  bool abortDo = false;   // the user asked to abort; also the copy's cancel flag
  std::uint32_t nf = 0;      // files copied or found up to date in the copy pass
  std::uint32_t nd = 0;      // destination directories present or created
  std::uint32_t nfiles = 0;  // files found by the survey
  std::uint32_t ndirs = 0;   // directories found by the survey
  std::int64_t ns = 0;       // KB accounted in the copy pass
  std::int64_t nsize = 0;    // KB found by the survey
  NativeString strfrdir;     // the source argument, unchanged
  NativeString strtodir;     // the destination argument, unchanged
  NativeString strfel;       // the error list: "fel: " + subject + ", " per error
  double t0 = 0;             // local time of day (fraction of a day) when the copy pass started

 private:
  // The listing of `path` for either pass: the path itself for a single-file
  // source, else every entry of the directory. Null when it cannot be opened.
  // `destinationDir`, when given, is where the listed files will be probed.
  std::unique_ptr<DirectoryListing> OpenListing(const NativeString& path,
                                                const NativeString& destinationDir = {});
  // One "fel: " line: shown in the bottom bar at once and appended to strfel.
  void ReportError(const NativeString& line);
  // Destination path of `source`, a path below strfrdir, derived by text.
  NativeString DestinationOf(const NativeString& source) const;
  // True for a directory entry that must not be entered: "." and "..", the
  // destination root itself, or a directory already on the current descent path
  // (a link cycle).
  bool MustSkipDirectory(const DirEntry& entry) const;
  // The copy pass's work for one directory entry and one file entry.
  void CopyDirectoryEntry(const NativeString& path, const DirEntry& entry);
  void CopyFileEntry(const NativeString& path, const DirEntry& entry);

  JobView& view_;
  FileSystemPort& fs_;
  std::vector<NativeString> arguments_;
  FileIdentity destinationRoot_;
  // Identities of the directories being listed, root first; as deep as the tree.
  std::vector<FileIdentity> descentPath_;
};
