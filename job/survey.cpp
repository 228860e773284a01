// The survey: counts the source's directories, files and KB before anything is
// copied, so that the overall bar and the estimate know the whole.
#include "job/copy_job.h"
#include "job/progress_arithmetic.h"

void CopyJob::Survey(const NativeString& path) {
  // A listing that cannot be opened counts as empty, silently: the copy pass
  // meets it again and reports what fails there.
  const auto listing = OpenListing(path);
  if (!listing) return;
  DirEntry entry;
  while (listing->Next(entry)) {
    CheckForAbort();
    if (entry.attributes & kAttributeDirectory) {
      // A directory counts once everything below it has been counted.
      if (!MustSkip(entry)) {
        descentPath_.push_back(entry.identity);
        Survey(path + kSeparator + entry.name);
        descentPath_.pop_back();
        ++state_.directoriesFound;
        progress_.DirectoriesFound(state_.directoriesFound);
      }
    } else {
      ++state_.filesFound;
      state_.kbFound += FileKB(entry.size);
      progress_.FilesFound(state_.filesFound, state_.kbFound);
    }
    progress_.EntryLookedAt(entry.name);
    if (state_.abortRequested) break;
  }
}
