// The destination root below which nothing is written through a link: a
// directory junction or symbolic link found inside the destination would
// otherwise carry the copies to wherever it points.
#pragma once

#include <string>
#include <unordered_set>

class Win32ConfinedRoot {
 public:
  // `root` in the extended form; the root itself may be a link the user chose.
  void Reset(const std::wstring& root);

  // True for a path strictly below the root.
  bool IsBelow(const std::wstring& path) const;
  // True for a path below the root that is itself a link (reparse point).
  bool IsLinkBelow(const std::wstring& path) const;
  // False when a directory between the root and `directory` (both ends
  // included, the root excluded) is a link. Missing levels are not judged here:
  // the call that needs them reports them.
  bool ReachableWithoutLinks(const std::wstring& directory);
  // The same for the directory that holds `path`.
  bool ParentReachableWithoutLinks(const std::wstring& path);

 private:
  std::wstring root_;
  // Directories found to be plain ones in this run: each is asked about once.
  std::unordered_set<std::wstring> plainDirectories_;
};
