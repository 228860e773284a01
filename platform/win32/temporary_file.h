// A copy's new content, written under a temporary name beside its destination and
// then either kept, moved over the destination in one step, or discarded. One that
// is neither when it goes away is discarded, so no code path leaves a partial file
// under the destination's name or a temporary behind.
#pragma once

#include <windows.h>

#include <string>

#include "job/filesystem_port.h"

class Win32TemporaryFile {
 public:
  Win32TemporaryFile() = default;
  ~Win32TemporaryFile() { Discard(); }
  Win32TemporaryFile(const Win32TemporaryFile&) = delete;
  Win32TemporaryFile& operator=(const Win32TemporaryFile&) = delete;

  // Creates a new, hidden file for writing in the directory of `destination`, so
  // that keeping it is a rename within one volume.
  OperationError Create(const std::wstring& destination);
  HANDLE handle() const { return handle_; }

  // Closes the file, gives it `attributes` (as SetFileAttributesW takes them) and
  // moves it over the destination, replacing an older file there. After a failure
  // it is discarded and the destination is untouched.
  OperationError Keep(DWORD attributes);
  // Closes and removes the file, if it is still there.
  void Discard();

 private:
  void Close();

  std::wstring destination_;
  std::wstring path_;  // empty once kept or discarded
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};
