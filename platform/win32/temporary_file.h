// A copy's new content, written under a temporary name beside its destination and
// then either kept, moved over the destination in one step, or discarded. One that
// is neither when it goes away is discarded, so no code path leaves a partial file
// under the destination's name.
//
// Nothing is left behind by a process that is killed or loses power either: the
// temporary is marked for deletion as soon as it exists, so the system removes it
// when its handle closes, and the mark is taken off only in the moment it is
// renamed, through its handle, onto the destination. Where the file system
// refuses the mark, the temporary's name is still one the next copy to the same
// destination recognises (".tervik-" and a hash of the destination's name): that
// copy removes the leftover and takes the name over.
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
  // that keeping it is a rename within one volume. A leftover of an earlier copy
  // to the same destination is removed first.
  OperationError Create(const std::wstring& destination);
  HANDLE handle() const { return handle_; }
  // Whether the system deletes the file by itself when its handle closes.
  bool deletedOnClose() const { return deleteOnClose_; }

  // Gives the file `attributes` (as SetFileAttributesW takes them), moves it over
  // the destination, replacing an older file there, and closes it. After a
  // failure it is discarded and the destination is untouched.
  OperationError Keep(DWORD attributes);
  // Closes and removes the file, if it is still there.
  void Discard();

 private:
  bool MarkForDeletion(bool deleteOnClose);
  DWORD RenameByHandle();
  DWORD MoveByName();

  std::wstring destination_;
  std::wstring path_;  // empty once kept or discarded
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  bool deleteOnClose_ = false;
};

// The temporary's name for `destination`: ".tervik-<16 hex digits>.tmp" in the
// same directory, the digits a hash of the destination's own name, so a
// leftover is recognised by the next copy of the same file.
std::wstring TemporaryNameBeside(const std::wstring& destination);
