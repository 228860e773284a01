// A copy prepared ahead of the walk, whatever prepared it: a file the
// destination lacks, opened with its temporary while its listing was described
// (stat_helper.h), perhaps filled partly (ahead_filler.h) or copied whole up to
// putting it in place (copies_ahead.h). The thread that prepares it fills the
// record in its listing's batch; the walk's copy takes it over by moving it out
// (ProbesAhead::TakePrepared, after AheadFiller::TakeBack). What nobody takes
// goes with its batch: the record closes its descriptors, and removes a named
// temporary that no copy adopted.
//
// Hand-over: it has one owner at a time and no lock of its own: the thread that
// claimed its slot until it marks the slot described; then the walk, which may
// lend it to the filler (AheadFiller::Fill) until TakeBack; the walk's copy
// takes it through ProbesAhead::TakePrepared, whose thread check covers it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>

#include "platform/posix/support.h"
#include "platform/posix/temporary_file.h"

struct PreparedCopy {
  PreparedCopy() = default;
  PreparedCopy(const PreparedCopy&) = delete;
  PreparedCopy& operator=(const PreparedCopy&) = delete;
  // The record moved from is left empty, as if just made.
  PreparedCopy(PreparedCopy&& other) noexcept { Swap(other); }
  // Gives up what this record held before it takes over `other`'s.
  PreparedCopy& operator=(PreparedCopy&& other) noexcept {
    PreparedCopy taken(std::move(other));
    Swap(taken);
    return *this;
  }
  ~PreparedCopy() {
    if (!temporaryName.empty()) unlinkat(temporaryDirectory, temporaryName.c_str(), 0);
  }

  // Gives up everything held: both descriptors closed, a named temporary removed.
  void Reset() { *this = PreparedCopy(); }
  bool Valid() const { return source.Valid() && temporary.Valid(); }

  // Takes over the file `made`, and its name when it is named in the open
  // directory `directory`, as a copy made ahead gives them up.
  void TakeTemporaryFrom(TemporaryFile& made, int directory) {
    temporary = made.Disown(temporaryName);
    temporaryDirectory = directory;
  }
  // Hands the temporary to the copy's `file`, which from then on removes it
  // unless it puts it in place.
  void HandTemporaryTo(TemporaryFile& file) {
    file.Adopt(std::move(temporary), std::exchange(temporaryName, std::string()),
               temporaryDirectory);
  }

  // The source, open for reading, and its status when it was opened; the
  // temporary was made with its permission bits.
  UniqueFd source;
  struct stat status {};
  UniqueFd temporary;
  // Bytes at the start of the temporary that hold the source's already.
  std::int64_t filled = 0;
  // The whole copy was made ahead: the temporary holds the content,
  // permission bits and times, and `ownerHandled` tells whether it was given
  // the source's owner (or the destination refused owners); only putting it in
  // place is left.
  bool finished = false;
  bool ownerHandled = false;
  // The name of a named temporary, and the open directory it lies in (the
  // destination directory as its listing holds it open, or a staging
  // directory); empty for an unnamed one.
  std::string temporaryName;
  int temporaryDirectory = -1;
  // The named temporary lies in a staging directory (staging_directories.h).
  bool staged = false;
  // A whole copy made ahead carries a stand-in stamp until a flush
  // (durable_writes.h), not its source's.
  bool stampStandsIn = false;

 private:
  void Swap(PreparedCopy& other) noexcept {
    std::swap(source, other.source);
    std::swap(status, other.status);
    std::swap(temporary, other.temporary);
    std::swap(filled, other.filled);
    std::swap(finished, other.finished);
    std::swap(ownerHandled, other.ownerHandled);
    std::swap(temporaryName, other.temporaryName);
    std::swap(temporaryDirectory, other.temporaryDirectory);
    std::swap(staged, other.staged);
    std::swap(stampStandsIn, other.stampStandsIn);
  }
};
