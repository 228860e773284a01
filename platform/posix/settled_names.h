// SettledNames: the names this run claimed in the destination directories the
// walk is in, so that a second name the destination takes for the first one
// never replaces what the first one put there.
//
// Case-insensitive file systems (exFAT, FAT, NTFS mounted so, most SMB shares,
// shares from macOS) and those that normalise Unicode names let "readme" reach
// the file that "README" put there a moment ago. Neither the file's identity
// nor its status tells that on every file system (a FUSE file system may give
// the two names two inode numbers), but the directory's listing does: the
// listing holds the entry under one spelling only. So each name is filed under
// a coarse folded form (lower case, letters with accents and combining marks
// left out), and when a name that reaches an existing entry shares its folded
// form with another name claimed this run, the directory is listed: a name not
// listed under its own spelling reaches another name's entry and is refused.
// Where no two names of a directory fold alike, nothing is listed and no call
// is made; the record holds 16 bytes per entry of the directories on the walk's
// path.
//
// The record follows the walk, depth first: a directory's record is kept while
// the walk is in it or below it, and dropped when it turns to a directory
// outside it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/posix/thread_role.h"

// The walk's alone: its calls are checked in Debug builds to run on the walk's
// thread; nothing done ahead claims a name.
class SettledNames {
 public:
  // `walk`: the walk's thread.
  explicit SettledNames(ThreadRole::Ref walk) : walk_(walk) {}

  // Calls `each` with every name the directory holding the claimed name lists;
  // false when it cannot be read. Called only when the listing is needed.
  using ReadNames = std::function<bool(const std::function<void(std::string_view)>& each)>;

  // Claims the last name of `path` for this run; `exists` tells whether the
  // name reaches an entry now. False, and refused from now on, when the name
  // reaches another name's entry (see above) or a directory above it was
  // refused. Claiming a name again is allowed. With `foldsLikeAnother`, tells
  // whether another name claimed in that directory folds alike.
  bool Claim(const std::string& path, bool exists, const ReadNames& readNames,
             bool* foldsLikeAnother = nullptr);
  // Notes that this run made the entry `path` under its own spelling.
  void Made(const std::string& path);
  // True when `path` or a directory above it was refused.
  bool Refused(const std::string& path) const;

  // The coarse folded form of a name, as a hash (see above).
  static std::uint64_t FoldedForm(std::string_view name);

 private:
  // Pairs of folded form and name hash, by open addressing; a folded form may
  // appear with several names.
  class FoldTable {
   public:
    // Calls `each` with the name hash of every pair with `folded`.
    template <typename Each>
    void ForEach(std::uint64_t folded, Each each) const;
    void Add(std::uint64_t folded, std::uint64_t name);

   private:
    struct Slot {
      std::uint64_t folded = 0;
      std::uint64_t name = 0;  // 0: empty
    };
    std::size_t IndexOf(std::uint64_t folded) const;
    std::vector<Slot> slots_;
    std::size_t used_ = 0;
  };

  struct Directory {
    std::string text;
    FoldTable names;
    std::vector<std::string> refusedNames;
    // The hashes of the names the directory listed, read at the first need,
    // with the entries made since.
    bool listed = false;
    std::unordered_set<std::uint64_t> listedNames;
  };

  // The record of the directory `text`, after dropping those the walk has left.
  Directory& DirectoryOf(std::string_view text);
  bool ListedUnderItsOwnSpelling(Directory& directory, std::string_view name,
                                 const ReadNames& readNames);

  [[no_unique_address]] const ThreadRole::Ref walk_;
  std::vector<Directory> path_;  // outermost first
  std::size_t refusedCount_ = 0;
};
