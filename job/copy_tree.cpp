// The copy pass: walks the source again and mirrors it under the destination.
#include "job/copy_job.h"
#include "job/progress_arithmetic.h"

NativeString CopyJob::DestinationOf(const NativeString& source) const {
  // Every path the passes visit is strfrdir with "/name" parts appended, so the
  // relative part is found by text alone.
  return strtodir + source.substr(strfrdir.size());
}

void CopyJob::CopyTree(const NativeString& path) {
  // 1-2. As in the survey, a listing that cannot be opened counts as empty. Its
  // files are probed in the matching destination directory.
  const auto listing = OpenListing(path, DestinationOf(path));
  if (!listing) return;
  // 3. Every entry, in listing order.
  DirEntry entry;
  while (listing->Next(entry)) {
    view_.PumpEvents();
    view_.SetSimpleText(TextBar::kStatusBar2, entry.name);
    if (entry.attributes & kAttributeDirectory) {
      if (!MustSkipDirectory(entry)) CopyDirectoryEntry(path, entry);
    } else {
      CopyFileEntry(path, entry);
    }
    if (abortDo) break;
  }
}

void CopyJob::CopyDirectoryEntry(const NativeString& path, const DirEntry& entry) {
  // 1-2. The matching destination directory.
  const NativeString destination = DestinationOf(path) + kSeparator + entry.name;
  view_.SetSimpleText(TextBar::kStatusBar4, destination);
  const NativeString destinationLong = fs_.ToLongPath(destination);
  // 3. Present, or made now with the source directory's attributes. No ancestors
  // are made here: the walk has made or reported the parent already.
  bool present = fs_.IsExistingDirectory(destinationLong);
  if (!present) {
    present = fs_.MakeDirectory(destinationLong);
    if (present) {
      fs_.SetAttributes(destinationLong, entry.attributes);
    } else {
      ReportError(NATIVE("fel: ") + destination);
    }
  }
  // 4.
  if (present) ++nd;
  view_.SetPanelText(PanelBar::kStatusBar3, 0, DecimalText(nd));
  // 5. Descend even when it could not be made: its files then fail one by one.
  descentPath_.push_back(entry.identity);
  CopyTree(path + kSeparator + entry.name);
  descentPath_.pop_back();
}

void CopyJob::CopyFileEntry(const NativeString& path, const DirEntry& entry) {
  // 1-3. Counted when the destination holds the file afterwards.
  if (CopyOneFile(path, entry.name, entry.size, entry.stamp)) {
    ++nf;
    ns += FileKB(entry.size);
  }
  view_.SetPanelText(PanelBar::kStatusBar3, 1, DecimalText(nf));
  view_.SetPanelText(PanelBar::kStatusBar3, 2, DecimalText(ns));
  // 4-6. Overall bar and times, after failed files too.
  view_.SetBarPosition(ProgressBar::kProgressBar1, ns / barScale);
  const std::int64_t elapsed = ElapsedSeconds(t0, DayFraction(fs_.LocalTimeOfDay()));
  view_.SetPanelText(PanelBar::kStatusBar3, 3, NativeFromUtf8(HmsText(elapsed)));
  if (elapsed > 30 && ns > 0) {
    view_.SetPanelText(PanelBar::kStatusBar3, 4,
                       NativeFromUtf8(RemainingText(RemainingSeconds(elapsed, nsize, ns))));
  }
}
