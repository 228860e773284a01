// SettledNames: what each name of the destination directories being filled
// reached during this run, by the identity of the file or directory found or
// put there.
//
// A file system that takes two names for one (case-insensitive like exFAT, FAT
// and NTFS under Windows, or one that normalises Unicode names) lets a second
// source name reach what the first one settled: "readme" then finds the file
// just copied as "README". Telling that by identity needs no knowledge of how
// the file system compares names, and where it never confuses two names no
// answer changes. Only entries of one name count: hard links are distinct names
// of one file on purpose.
//
// The record follows the walk, depth first: a directory's record is kept while
// the walk is in it or below it, and dropped when the walk turns to a directory
// outside it. It holds 16 bytes per entry of the directories on that path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "job/filesystem_port.h"

class SettledNames {
 public:
  // True when `identity`, reached by the last name of `path`, was settled under
  // another name of the same directory during this run.
  bool TakenByAnother(const std::string& path, const FileIdentity& identity);
  // Records that the last name of `path` now holds `identity` (unknown ones are
  // not recorded).
  void Settle(const std::string& path, const FileIdentity& identity);

  // Refuses `path` (a name found taken) and, for a directory, everything below
  // it, for as long as the walk is in the directory that holds it.
  void Refuse(const std::string& path);
  // True when `path` or a directory above it was refused.
  bool Refused(const std::string& path) const;

 private:
  // Inode numbers with the hash of the name that holds each, by open
  // addressing: one allocation, no node per entry.
  class InodeTable {
   public:
    // The name hash recorded for `inode`, or 0 when none is.
    std::uint64_t Find(std::uint64_t inode) const;
    void Put(std::uint64_t inode, std::uint64_t nameHash);

   private:
    struct Slot {
      std::uint64_t inode = 0;  // 0: empty
      std::uint64_t nameHash = 0;
    };
    std::size_t IndexOf(std::uint64_t inode) const;
    std::vector<Slot> slots_;
    std::size_t used_ = 0;
  };

  struct Directory {
    std::string text;
    std::uint64_t device = 0;  // of the first entry recorded; others are not compared
    InodeTable entries;
    std::vector<std::string> refusedNames;
  };

  // The record of the directory `text`, after dropping those the walk has left.
  Directory& DirectoryOf(std::string_view text);

  std::vector<Directory> path_;  // outermost first
  std::size_t refusedCount_ = 0;
};
