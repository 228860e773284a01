// What the survey learned about each source entry, kept for the copy pass that
// walks the same directories right after it, so that the copy pass need not
// query each entry's status a second time.
//
// An entry is taken from here only when all of these hold; otherwise it is
// queried as usual:
//   - its directory was described by the survey at most `trustedFor` ago (the
//     stamps are judged to two seconds anyway, so a file written in place in
//     that moment is judged as a file written a moment later would be);
//   - the copy pass's listing names it at the same place, under the same name,
//     with the same inode (a file replaced by a rename is queried afresh; a
//     link is always queried, its inode being the link's, not the target's).
//
// Bounded: once kMostBytes are held (about 30,000 entries), the rest of the
// survey is not kept, so memory stays flat however large the tree. Filled on the walk's thread
// during the survey; frozen before the copy pass's first listing, and from then on only read, from
// any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "job/filesystem_port.h"

class SurveyedEntries {
  // One entry as kept: what the copy pass needs of it, and what tells it
  // apart. Its device is its directory's: an entry on another device (a
  // mount point, a link's target) is not taken from here.
  struct Kept {
    std::uint64_t nameHash;
    std::uint64_t inode;
    std::int64_t size;
    PackedStamp stamp;
    std::uint32_t attributes;
  };

 public:
  static constexpr std::size_t kMostBytes = 1024 * 1024;

  using Clock = std::chrono::steady_clock;

  // `trustedFor` zero: nothing is kept, every entry is queried again.
  explicit SurveyedEntries(Clock::duration trustedFor) : trustedFor_(trustedFor) {}

  // The survey's side, on the walk's thread, until Freeze.
  // Starts a directory's entries: `directory` is its identity, `describedAt` a
  // moment no later than its entries were described.
  void BeginDirectory(FileIdentity directory, Clock::time_point describedAt);
  // Keeps `entry` (neither "." nor "..") as the next of the directory begun last.
  void Add(const DirEntry& entry);
  // Ends the keeping: from now on the store is only read.
  void Freeze() { frozen_ = true; }
  bool Keeping() const { return !frozen_ && trustedFor_ > Clock::duration::zero(); }

  // The copy pass's side, once frozen: the entries kept for one directory.
  class Directory {
   public:
    // True when the entry at `index` of the listing (not counting "." and
    // ".."), named `name` with inode `listedInode` there, is the one the survey
    // described; `entry` is then filled as it described it.
    bool Reuse(std::size_t index, std::string_view name, ino_t listedInode, DirEntry& entry) const;
    explicit operator bool() const { return first_ != nullptr; }

   private:
    friend class SurveyedEntries;
    const Kept* first_ = nullptr;
    std::size_t count_ = 0;
    std::uint64_t device_ = 0;
  };
  // True once frozen with anything kept: Find may then find something.
  bool Holds() const { return frozen_ && !directories_.empty(); }
  // The entries kept for the directory `directory`, when they are still
  // recent enough to be trusted; empty otherwise.
  Directory Find(FileIdentity directory) const;

 private:
  struct IdentityHash {
    std::size_t operator()(const FileIdentity& identity) const {
      return std::hash<std::uint64_t>()(identity.inode * 31 + identity.device);
    }
  };
  struct DirectoryKept {
    std::size_t first = 0;
    std::size_t count = 0;
    std::uint64_t device = 0;
    Clock::time_point describedAt;
  };

  const Clock::duration trustedFor_;
  bool frozen_ = false;
  bool full_ = false;
  std::vector<Kept> entries_;
  std::unordered_map<FileIdentity, DirectoryKept, IdentityHash> directories_;
  DirectoryKept* current_ = nullptr;  // the directory begun last, while kept
};
