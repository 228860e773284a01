// The live listing: a directory's entries read from getdents as the walk
// asks for them, one status query each, relative to the open directory, so
// that a huge directory is never held in memory and a deep one is never
// reached by its whole path again. Its queries are shared with a worker of
// the pool (stat_helper.h) and, where they wait, with many; beside a
// destination directory it posts what was found and opened ahead for each
// entry (probes_ahead.h) and feeds the filler (ahead_filler.h). With the work
// ahead off it describes every entry on the walk's thread alone.
//
// Made by the door (work_ahead.h) for the facade's listings; read only by
// the walk's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "job/filesystem_port.h"
#include "platform/posix/ahead/ahead_filler.h"
#include "platform/posix/ahead/old_versions.h"
#include "platform/posix/ahead/probes_ahead.h"
#include "platform/posix/ahead/stat_helper.h"
#include "platform/posix/support.h"
#include "platform/posix/thread_role.h"

// The entries of an open directory: "." and ".." first, whatever order the file
// system gives them in, then the rest as getdents64 returns them. The status
// queries of each getdents batch are shared with the pool's workers. A listing
// beside a destination directory marks each entry with its place (this
// listing and the entry's index), which the calls about the entry name to
// find the work done ahead for it.
class DirectoryStream : public DirectoryListing {
 public:
  // The pieces of the work ahead a listing works with, the door's.
  struct Collaborators {
    // The source directories being listed, which this one joins while it lasts.
    OpenDirectories& open;
    StatHelper& helper;
    // Where what is done ahead for each entry is posted.
    ProbesAhead& probes;
    AheadFiller& filler;
    // Closes the copies put in place from here once the listing ends.
    OldVersionReleaser& releaser;
    // The walk's thread, the only one that reads the listing.
    ThreadRole::Ref walk;
  };
  // The destination directory beside the listed one, for the copy pass.
  struct Beside {
    // Open where each listed entry's namesake is probed ahead; invalid: none is.
    UniqueFd directory;
    std::string text;
    // The run has just made it, so it is taken to hold nothing; `madeWaiting`
    // when making it took as long as a request that waits.
    bool madeEmpty = false;
    bool madeWaiting = false;
    // Each entry given carries its place, for the calls about it to name.
    bool marksPlaces = false;
  };

  // Lists the open `directory`, whose own text is `directoryText`.
  DirectoryStream(UniqueFd directory, std::string directoryText, const Collaborators& collaborators,
                  Beside beside);
  ~DirectoryStream() override;
  bool Next(DirEntry& entry) override;

 private:
  // Marks `entry` with its place when this listing marks places; true.
  bool Given(DirEntry& entry);
  // True while the batch has entries left, reading the next one once it has none.
  bool RefillWhenDone() { return nextSlot_ < batch_.Count() || Refill(); }
  // Reads the next getdents batch and offers its queries to the pool.
  bool Refill();
  // While a large file is copied, the next entry, when it is a large file
  // opened ahead too, is filled beside it.
  void FillNext();
  // Closes what was opened ahead and not copied, once the filler let go of it
  // (a look at every slot that a run without large files need not take).
  void CloseOpened();

  const bool marksPlaces_;
  std::uint64_t given_ = 0;        // entries given so far
  UniqueFd directory_;
  std::string directoryText_;
  OpenDirectories& open_;
  StatHelper& helper_;
  ProbesAhead& probes_;
  AheadFiller& filler_;
  OldVersionReleaser& releaser_;
  UniqueFd beside_;
  std::string besideText_;
  // The writes in the directory beside, for the statuses queried there.
  ProbesAhead::Beside besideWrites_;
  std::unique_ptr<char[]> buffer_;
  StatBatch batch_;
  std::size_t nextSlot_ = 0;
  int selfAndParentGiven_ = 0;
  bool ended_ = false;  // getdents told the end, or failed
};
