// Destination directories whose permission bits a run keeps wider than they are
// due while it writes into them, and the record of them that a killed run
// leaves for the next one.
//
// A directory is held when the run made it with a mode that would keep its owner
// out (0555, as under a module cache), or when the run opened an existing one
// that it may not write or search into for a copy; each gets the mode it is
// due once the walk has left it, or at the run's end. Those rules are
// ClosedDirectories' (closed_directories.h); this keeps what is held.
//
// While anything below the destination root is held, a hidden file at the root,
// ".tervik-held-modes.tmp", names every such directory: its path below the root,
// the mode it is due, the mode the run gave it, its inode number and its birth
// time where the file system keeps one. Each entry is written before the
// directory is widened; once a directory has its mode again its entry is
// marked gone, and the file is removed once nothing is held. The run
// keeps the file locked (flock) while it has it open, so that a run that finds
// a record nobody has locked knows that the run that wrote it has ended without
// giving those directories their modes. It takes over an entry only where the
// directory is still the one named (same inode, same birth time) and still
// has exactly the mode that run gave it; any other directory is left alone.
//
// The record is written as fields ended by NUL bytes, since a name may hold
// any other byte: per directory "held <due> <widened> <inode> <born s> <born
// ns>" (numbers; modes in octal) and then its path.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/support.h"

struct HeldDirectory {
  // As the run names it.
  std::string path;
  // Below the destination root, names joined by single separators; only such
  // directories are recorded.
  bool belowRoot = false;
  std::string relative;
  mode_t due = 0;
  mode_t widened = 0;
  std::uint64_t inode = 0;
  // 0 where the file system keeps no birth time.
  std::int64_t bornSeconds = 0;
  std::uint32_t bornNanoseconds = 0;
  // Where its entry starts in the record; -1 when it has none.
  std::int64_t recordOffset = -1;
};

class HeldModes {
 public:
  static constexpr char kRecordName[] = ".tervik-held-modes.tmp";

  // Takes the open destination root (O_PATH serves), whose text is `rootText`.
  // Returns what a run that has ended left recorded there, for the caller to
  // check and Hold; nothing when there is no record (one failed open) or a
  // running run keeps it.
  std::vector<HeldDirectory> Open(UniqueFd root, const std::string& rootText);

  // Writes `directory` into the record, before the caller widens it. False when
  // the record cannot be had or written (no root, the root not writable,
  // another run's record); true for a directory not below the root, which is
  // never recorded.
  bool Record(HeldDirectory& directory);
  // Holds `directory` until it is taken out again.
  void Hold(HeldDirectory directory);
  bool Empty() const { return held_.empty(); }

  // Takes out the directories held at or below `relative` (below the root;
  // "" for all of those), deepest first.
  std::vector<HeldDirectory> TakeAtOrBelow(std::string_view relative);
  // Takes out every directory held, deepest first.
  std::vector<HeldDirectory> TakeAll();
  // Once the directories `given` (taken out, or passed over when a record
  // was taken over) have their modes: removes the record when nothing is
  // held, else marks their entries gone.
  void Settle(const std::vector<HeldDirectory>& given);

 private:
  // Opens or makes the record and locks it; false when it cannot be had.
  bool CreateRecord();
  // Locks the open `record`, whose status is `status`, for this run; false
  // when another run holds it (or the file system has no locks).
  bool Lock(int record, const struct stat& status);
  // Whether the record's name still leads to the file this run locked.
  bool StillNamed() const;
  // Writes `bytes` into the record at `offset`.
  bool WriteAt(std::string_view bytes, std::int64_t offset);
  // Writes the record anew with the directories held.
  void Rewrite();

  UniqueFd root_;
  std::string rootText_;
  UniqueFd record_;
  ino_t recordInode_ = 0;
  dev_t recordDevice_ = 0;
  // The record's size as this run wrote it, and its entries marked gone.
  std::int64_t recordEnd_ = 0;
  std::size_t goneEntries_ = 0;
  // A write failed part way: nothing more is recorded this run.
  bool recordBroken_ = false;
  std::vector<HeldDirectory> held_;
};
