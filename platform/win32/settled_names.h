// Win32SettledNames: the names this run claimed in the destination directories
// the walk is in, compared as Windows file systems compare names.
//
// NTFS, FAT and exFAT under Windows take names that differ only in case for one
// ("README" and "readme"), so a source from a case-sensitive system may hold
// two names that reach one destination file. The second one claimed in a
// directory is refused, and with a directory everything below it, so that it
// never replaces what the first one put there. Names are compared by their
// invariant upper case, which is how those file systems compare them; a probe
// here has no file identity without opening the file.
//
// The record follows the walk, depth first: a directory's names are kept while
// the walk is in it or below it, and dropped when it turns to a directory
// outside it.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class Win32SettledNames {
 public:
  // Claims the last name of `path` (below the destination root) for this run:
  // false, and refused from now on, when its directory holds another name
  // claimed already that the file system takes for the same one, or when a
  // directory above it was refused. Claiming a name again is allowed.
  bool Claim(const std::wstring& path);
  // True when `path` or a directory above it was refused.
  bool Refused(const std::wstring& path) const;

 private:
  struct Directory {
    std::wstring text;
    // By the name's upper case: the name as claimed.
    std::unordered_map<std::wstring, std::wstring> names;
    std::vector<std::wstring> refusedNames;
  };
  Directory& DirectoryOf(std::wstring_view text);

  std::vector<Directory> path_;  // outermost first
  std::size_t refusedCount_ = 0;
};
