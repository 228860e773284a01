// What the survey learned about each source entry, kept for the copy pass that
// walks the same directories right after it, so that the copy pass need not
// query each entry's status a second time.
//
// The copy pass must judge each entry as it is when the copy pass gets there,
// so an entry is taken from here only when nothing can have changed it since
// the survey looked:
//   - its directory was watched (inotify) before the survey described its
//     entries, and no event has come for that directory since: no entry was
//     written, truncated, given other times or modes, made, removed or
//     renamed there. Watched only on local file systems, where every change
//     passes through this kernel and so is told; a share can be changed by
//     another machine unseen, and its entries are always queried again;
//   - the survey described them less than tuning::kSurveyedTrustedFor ago. inotify tells
//     nothing of a file written through a memory mapping, or through another
//     hard link in another directory; such a write in that moment is judged
//     as one a moment later would be (the stamps are judged to two seconds
//     anyway), and the next run copies it;
//   - the copy pass's listing names it under the same name with the same
//     inode, at the same place (or anywhere in a directory of up to
//     tuning::kSurveyedSearchedWhole entries); a link is always queried, since
//     its target is watched nowhere.
// Should the watches run out, or the events overflow their queue, nothing more
// is taken from here.
//
// Bounded: once tuning::kSurveyedMostBytes are held (about 30,000 entries), the rest of the
// survey is not kept or watched, so memory stays flat however large the tree.
// Filled on the walk's thread during the survey (the watches also on the
// tree reader's workers); frozen before the copy pass's first listing, and
// from then on only read, from any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "job/filesystem_port.h"
#include "platform/posix/support.h"
#include "platform/posix/tuning.h"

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
  // A directory watched before its entries were described: the inotify
  // watch (-1: not watched, its entries not to be kept) and when.
  struct Watched {
    int watch = -1;
    std::chrono::steady_clock::time_point at;
  };

  // `keep` false: nothing is kept, every entry is queried again.
  explicit SurveyedEntries(bool keep) : keep_(keep) {}

  // The survey's side, until Freeze.
  // Watches the open directory `directory` before its entries are described,
  // for BeginDirectory. Any thread.
  Watched Watch(int directory);
  // Starts the entries of the directory `directory`, watched as `watched`;
  // the walk's thread.
  void BeginDirectory(FileIdentity directory, Watched watched);
  // Keeps `entry` (neither "." nor "..") as the next of the directory begun
  // last; the walk's thread.
  void Add(const DirEntry& entry);
  // Ends the keeping: from now on the store is only read.
  void Freeze() { frozen_ = true; }
  bool Keeping() const { return keep_ && !frozen_; }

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
  // The entries kept for the directory `directory`, when nothing has changed
  // there since the survey described them, moments ago; empty otherwise.
  Directory Find(FileIdentity directory);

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
    Watched watched;
  };

  // Reads the events that have come, noting the watches they name; under the lock.
  void NoteChanges();

  const bool keep_;
  std::atomic<bool> frozen_{false};
  std::atomic<bool> full_{false};
  std::vector<Kept> entries_;
  std::unordered_map<FileIdentity, DirectoryKept, IdentityHash> directories_;
  DirectoryKept* current_ = nullptr;  // the directory begun last, while kept
  // Under the lock: the inotify instance, made at the first watch, and what
  // its events told.
  std::mutex lock_;
  UniqueFd watches_;
  std::size_t watched_ = 0;
  bool watchesFailed_ = false;
  bool everythingChanged_ = false;
  std::unordered_set<int> changed_;
};
