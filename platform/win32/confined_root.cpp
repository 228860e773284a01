/*
 * Tests by plain text comparison whether a path lies below the stored root, then climbs from a
 * directory towards that root looking for reparse points, remembering plain directories until the
 * next Reset.
 */
#include "platform/win32/confined_root.h"

#include <windows.h>

namespace {

std::wstring ParentOf(const std::wstring& path) {
  const std::size_t slash = path.find_last_of(L'\\');
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

}  // namespace

void Win32ConfinedRoot::Reset(const std::wstring& root) {
  root_ = root;
  while (root_.size() > 1 && root_.back() == L'\\') root_.pop_back();
  plainDirectories_.clear();
}

bool Win32ConfinedRoot::IsBelow(const std::wstring& path) const {
  return !root_.empty() && path.size() > root_.size() + 1 &&
         path.compare(0, root_.size(), root_) == 0 && path[root_.size()] == L'\\';
}

bool Win32ConfinedRoot::IsLinkBelow(const std::wstring& path) const {
  if (!IsBelow(path)) return false;
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool Win32ConfinedRoot::ReachableWithoutLinks(const std::wstring& directory) {
  if (!IsBelow(directory) || plainDirectories_.count(directory) != 0) return true;
  // Parents go first: a directory is remembered only after no link was found above it, so a hit
  // can end the climb.
  if (!ReachableWithoutLinks(ParentOf(directory))) return false;
  const DWORD attributes = GetFileAttributesW(directory.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return true;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return false;
  // Missing levels are not remembered, so one created later is still examined.
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) plainDirectories_.insert(directory);
  return true;
}

bool Win32ConfinedRoot::ParentReachableWithoutLinks(const std::wstring& path) {
  return ReachableWithoutLinks(ParentOf(path));
}
