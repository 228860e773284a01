// ClosedDirectories: the destination directories closed to a run whose access
// the system checks (not root), kept open to it while the walk fills them, and
// given their modes back.
//
// Two kinds are held. One the run made and is to give a mode that keeps its
// owner out (0555, as under a module cache): it gets its owner's write and
// search bits added until the walk has left it, since the copy pass fills a
// directory after giving it its attributes. And an existing one the run is
// about to make an entry in but may not write or search into: where the run
// may change its mode, it gets the bits that let the run in (never everyone
// else's), after any directory above it that the run cannot search through.
// Each gets its mode back once the walk has left it (WalkLeft), and the rest
// at the run's end (GiveAllBack). What is held is recorded at the destination
// root first, for the next run should this one be killed (held_modes.h).
//
// It is the walk's, as the rest of PosixFileSystem's own state: nothing here is
// shared with another thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/posix/confined_root.h"
#include "platform/posix/held_modes.h"

class ClosedDirectories {
 public:
  // How the run reaches the destination, and what the system lets it do there;
  // decided by the file system that owns this.
  struct Access {
    // The destination root: only directories below it are widened for an
    // entry, and the record goes there. Opened later (ConfineWritesBeneath).
    ConfinedRoot& confined;
    // Gives `path` the permission bits `mode` (below the root without
    // following a link); 0 or the error code.
    std::function<int(const std::string& path, mode_t mode)> applyMode;
    // Whether the system checks this run's access to files (not root, no
    // CAP_DAC_OVERRIDE): only then is anything held for the run's own writes.
    bool checked = true;
    // Whether the run may change the mode of directories it does not own
    // (CAP_FOWNER).
    bool mayChangeAnyMode = false;
    // Whether a directory gets its source's owner after its mode, so that the
    // owner's bits may no longer be the run's.
    bool mayChangeOwners = false;
  };

  // What a status query asks of a directory to hold it: type, mode, owner and
  // identity.
  static constexpr unsigned kStatusMask =
      STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID | STATX_INO | STATX_BTIME;

  explicit ClosedDirectories(Access access);

  // Whether any directory may be held: the run's access is checked, or it took
  // over what a killed run held.
  bool MayHoldAny() const { return access_.checked || !held_.Empty(); }

  // A directory is about to be made: the one made before is forgotten.
  void ForgetMade() { made_.reset(); }
  // The run has made the directory `path` below the root, which answered the
  // making with `status` (asked with kStatusMask): its identity is the one
  // recorded should it be held, and it is known fillable once it has its mode.
  void NoteMade(const std::string& path, const struct statx& status);

  // The mode to give the directory `path` now, which is due `due`: `due`
  // itself, unless that would keep the run from making entries in it (its
  // owner without write or search permission) while its access is checked.
  // Then the owner's write and search bits are added, and the directory is
  // held, recorded first where it lies below the root, until the walk has
  // left it.
  mode_t HoldWhileFilled(const std::string& path, mode_t due);
  // The directory `path` has just got `mode`: one the run made and can fill
  // needs no look before its entries are made.
  void ModeGiven(const std::string& path, mode_t mode);

  // The entry `path` (below the root) is about to be made or replaced: an
  // existing directory holding it that the run may not write or search into
  // is widened for it and held, where the run may change its mode.
  void BeforeWriting(const std::string& path);

  // The walk has left `destinationDir`: what is held there and below it gets
  // its mode.
  void WalkLeft(const std::string& destinationDir);
  // Gives every directory held its mode; true when there was any.
  bool GiveAllBack();

  // Takes over what a run that ended before its time recorded as held at the
  // root, just opened.
  void AdoptRecordLeft();

 private:
  // The directory made last below the root, with its identity as the making
  // answered; kept until the next making.
  struct MadeDirectory {
    std::string path;
    std::uint64_t inode = 0;
    std::int64_t bornSeconds = 0;
    std::uint32_t bornNanoseconds = 0;
  };

  // The status of `path` (below the root), the entry itself; false with errno
  // set when it fails.
  bool StatusBelowRoot(const std::string& path, struct statx& status);
  // Widens and holds `directory` (below the root) when the run needs that to
  // write into it, after the directories above it that it cannot search
  // through; true when it can be written into now, as far as its mode tells.
  bool OpenDirectoryUp(const std::string& directory, int depth);
  // Notes `directory` in writableDirectories_, after those it lies inside.
  void NoteWritable(const std::string& directory);
  // Gives `directories` their modes, deepest first as given.
  void GiveModes(std::vector<HeldDirectory> directories);

  Access access_;
  // The directories held, and their record at the root.
  HeldModes held_;
  std::optional<MadeDirectory> made_;
  // Directories known to let the run write into them, by their texts, each
  // inside the one before (the walk's way down), until a mode is given back.
  std::vector<std::string> writableDirectories_;
};
