// The survey pass: counts directories, files and KB of the source before copying.
#include "job/copy_job.h"
#include "job/progress_arithmetic.h"

namespace {
bool IsDotOrDotDot(const NativeString& name) {
  return name == NATIVE(".") || name == NATIVE("..");
}
}  // namespace

bool CopyJob::MustSkipDirectory(const DirEntry& entry) const {
  if (IsDotOrDotDot(entry.name)) return true;
  if (!entry.identity.Known()) return false;
  // The destination root inside the source would otherwise be mirrored into
  // itself, one level deeper on every pass; a directory already being listed
  // further up is a link cycle.
  if (entry.identity == destinationRoot_) return true;
  for (const FileIdentity& ancestor : descentPath_) {
    if (entry.identity == ancestor) return true;
  }
  return false;
}

std::unique_ptr<DirectoryListing> CopyJob::OpenListing(const NativeString& path,
                                                      const NativeString& destinationDir) {
  // 1. A single-file source is listed as itself.
  const NativeString pattern = fs_.IsExistingFile(path) ? path : fs_.AllEntriesPattern(path);
  // 2-3. Events first; null when the listing cannot be opened.
  view_.PumpEvents();
  if (destinationDir.empty()) return fs_.ListEntries(pattern);
  return fs_.ListEntriesBeside(pattern, fs_.ToLongPath(destinationDir));
}

void CopyJob::CountTree(const NativeString& path) {
  // 1-3. A listing that cannot be opened counts as empty, silently.
  const auto listing = OpenListing(path);
  if (!listing) return;
  // 4. Every entry, in listing order.
  DirEntry entry;
  while (listing->Next(entry)) {
    view_.PumpEvents();
    if (entry.attributes & kAttributeDirectory) {
      // A directory counts once everything below it has been counted.
      if (!MustSkipDirectory(entry)) {
        descentPath_.push_back(entry.identity);
        CountTree(path + kSeparator + entry.name);
        descentPath_.pop_back();
        ++ndirs;
        view_.SetPanelText(PanelBar::kStatusBar1, 0, DecimalText(ndirs));
      }
    } else {
      ++nfiles;
      view_.SetPanelText(PanelBar::kStatusBar1, 1, DecimalText(nfiles));
      nsize += FileKB(entry.size);
      view_.SetPanelText(PanelBar::kStatusBar1, 2, DecimalText(nsize));
    }
    view_.SetSimpleText(TextBar::kStatusBar2, entry.name);
    if (abortDo) break;
  }
}
