#include "platform/posix/ahead/probes_ahead.h"

#include <unistd.h>

#include "platform/posix/path_text.h"
#include "platform/posix/tuning.h"

void OpenedAhead::Close() {
  if (source >= 0) close(source);
  if (temporary >= 0) close(temporary);
  source = temporary = -1;
  filled = 0;
  finished = ownerHandled = staged = false;
  temporaryName.clear();
  temporaryDirectory = -1;
}

void ProbesAhead::NoteWrite(const std::string& path) {
  const PathParts parts = SplitAtLastSeparator(path);
  if (parts.hasSeparator) {
    // Almost always the directory of the innermost listing.
    for (auto at = entered_.rbegin(); at != entered_.rend(); ++at) {
      if ((*at)->text == parts.directory) {
        (*at)->writes.fetch_add(1, std::memory_order_acq_rel);
        return;
      }
    }
  }
  writesElsewhere_.fetch_add(1, std::memory_order_acq_rel);
}

void ProbesAhead::Post(const Beside& beside, const ListingPlace& place, const FileStatus& status,
                       bool isDirectory, std::uint64_t writes, OpenedAhead* opened) {
  posted_ = true;
  beside_ = &beside;
  place_ = place;
  status_ = status;
  postedDirectory_ = isDirectory;
  postedWrites_ = writes;
  openedPosted_ = opened != nullptr && opened->Valid();
  opened_ = opened;
}

OpenedAhead* ProbesAhead::TakeOpened(const ListingPlace& place) {
  if (!openedPosted_ || !IsPosted(place)) return nullptr;
  openedPosted_ = false;
  ReleaseOpening();
  return opened_;
}

bool ProbesAhead::ReserveOpening() {
  if (opening_.fetch_add(1, std::memory_order_relaxed) < tuning::kMostOpenedAhead) return true;
  opening_.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

bool ProbesAhead::TakeDirectory(const ListingPlace& place) {
  if (!posted_ || !IsPosted(place)) return false;
  posted_ = false;
  return postedDirectory_ && postedWrites_ == Writes(*beside_);
}

bool ProbesAhead::Take(const ListingPlace& place, FileStatus& status) {
  if (!posted_ || !IsPosted(place)) return false;
  posted_ = false;
  // A write since the query can have changed what a name finds only where the
  // file system folds case or form; a name found empty then still needs its
  // copy, which replaces whatever it finds, so that answer holds.
  if (postedWrites_ != Writes(*beside_) && status_.size >= 0) return false;
  status = status_;
  return true;
}
