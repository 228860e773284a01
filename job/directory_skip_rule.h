// Which listed directories a walk of the source must not enter. Both passes and
// anything that reads listings ahead of them follow this one rule.
#pragma once

#include <vector>

#include "job/filesystem_port.h"

inline bool IsDotOrDotDot(const NativeString& name) {
  return name == NATIVE(".") || name == NATIVE("..");
}

// True for "." and "..", for the destination root (inside the source it would
// otherwise be mirrored into itself, one level deeper on every run), and for a
// directory already on `descentPath`, the directories being listed from the
// source root down: entering it again would follow a link cycle forever.
inline bool MustSkipDirectory(const DirEntry& entry, const FileIdentity& destinationRoot,
                              const std::vector<FileIdentity>& descentPath) {
  if (IsDotOrDotDot(entry.name)) return true;
  if (!entry.identity.Known()) return false;
  if (entry.identity == destinationRoot) return true;
  for (const FileIdentity& ancestor : descentPath) {
    if (entry.identity == ancestor) return true;
  }
  return false;
}
