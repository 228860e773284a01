#include "platform/posix/ahead/probes_ahead.h"

#include "platform/posix/path_text.h"
#include "platform/posix/tuning.h"

void ProbesAhead::NoteWrite(const std::string& path) {
  AssertOn(walk_, "ProbesAhead::NoteWrite (WriteScope)");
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
                       bool isDirectory, std::uint64_t writes, PreparedCopy* prepared) {
  AssertOn(walk_, "ProbesAhead::Post");
  posted_ = true;
  beside_ = &beside;
  place_ = place;
  status_ = status;
  postedDirectory_ = isDirectory;
  postedWrites_ = writes;
  preparedPosted_ = prepared != nullptr && prepared->Valid();
  prepared_ = prepared;
}

PreparedCopy* ProbesAhead::TakePrepared(const ListingPlace& place) {
  AssertOn(walk_, "ProbesAhead::TakePrepared");
  if (!preparedPosted_ || !IsPosted(place)) return nullptr;
  preparedPosted_ = false;
  ReleaseOpening();
  return prepared_;
}

bool ProbesAhead::ReserveOpening() {
  if (opening_.fetch_add(1, std::memory_order_relaxed) < tuning::kMostOpenedAhead) return true;
  opening_.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

bool ProbesAhead::TakeDirectory(const ListingPlace& place) {
  AssertOn(walk_, "ProbesAhead::TakeDirectory");
  if (!posted_ || !IsPosted(place)) return false;
  posted_ = false;
  return postedDirectory_ && postedWrites_ == Writes(*beside_);
}

bool ProbesAhead::Take(const ListingPlace& place, FileStatus& status) {
  AssertOn(walk_, "ProbesAhead::Take");
  if (!posted_ || !IsPosted(place)) return false;
  posted_ = false;
  // A write since the query can have changed what a name finds only where the
  // file system folds case or form; a name found empty then still needs its
  // copy, which replaces whatever it finds, so that answer holds.
  if (postedWrites_ != Writes(*beside_) && status_.size >= 0) return false;
  status = status_;
  return true;
}
