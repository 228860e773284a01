// Copying one file on Windows with progress, cancel and an atomic replacement.
#pragma once

#include <windows.h>

#include <vector>

#include "job/filesystem_port.h"
#include "platform/win32/system_error.h"

class Win32FileCopy {
 public:
  // Bytes read and written per step; the listener is asked between steps.
  static constexpr DWORD kChunkBytes = 4 * 1024 * 1024;

  // Copies content, attributes and last-write time of `source` into a temporary
  // file beside `destination`, then moves it over `destination` in one step.
  // After any failure the temporary is gone and the old destination untouched.
  // A read-only or hidden destination is refused with ERROR_ACCESS_DENIED. The
  // listener is asked before anything is opened (with 0) and after every step;
  // a kCancel answer ends the copy with ERROR_REQUEST_ABORTED.
  OperationError Copy(const std::wstring& source, const std::wstring& destination,
                      CopyProgressListener& listener);

 private:
  // Returns 0 or the system's code of the step that failed.
  DWORD CopyContent(HANDLE from, HANDLE to, CopyProgressListener& listener);

  std::vector<char> buffer_;  // reused by every copy
};

// The attribute bits SetFileAttributesW accepts, taken from a listing's word.
DWORD SettableAttributes(DWORD attributes);
