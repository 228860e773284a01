// The extended-length ("\\?\") form of Windows paths, and the root of a path.
#pragma once

#include <cstddef>
#include <string>

// The form in which paths are handed to the creating, testing and copying calls.
// An already extended path ("\\?\..." or a device path "\\.\...") is kept as it
// is. Every other path is made absolute first, against the current directory
// (and the current directory of its drive for "C:name"), with "/" read as "\",
// doubled separators, "." parts and a trailing separator dropped and ".." parts
// taken back, all by text; then it gets the prefix "\\?\" (a network path
// "\\server\share\..." becomes "\\?\UNC\server\share\..."). So a relative
// argument or one ending in a separator reaches the same files as its absolute
// form. Names keep trailing dots and blanks, which the plain form would drop.
std::wstring ExtendedLengthPath(const std::wstring& path);

// Length of the part of `path` that names its root and can never be removed:
// "C:\", "\\?\C:\", "\\server\share", "\\?\UNC\server\share"; 0 for a relative path.
std::size_t RootLength(const std::wstring& path);
