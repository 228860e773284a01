#include "platform/win32/file_copy.h"

#include "platform/win32/temporary_file.h"

namespace {

// Closes a handle when it goes out of scope.
class HandleCloser {
 public:
  explicit HandleCloser(HANDLE handle) : handle_(handle) {}
  ~HandleCloser() { Close(); }
  HandleCloser(const HandleCloser&) = delete;
  HandleCloser& operator=(const HandleCloser&) = delete;
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  bool Close() {
    if (!valid()) return true;
    const bool closed = CloseHandle(handle_) != 0;
    handle_ = INVALID_HANDLE_VALUE;
    return closed;
  }

 private:
  HANDLE handle_;
};

// A destination that must not be replaced: read-only or hidden, as the system's own
// copy refuses it, or a directory. Checked here because some systems let a
// privileged user replace such a file without complaint.
bool IsProtectedDestination(const std::wstring& destination) {
  const DWORD attributes = GetFileAttributesW(destination.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  return (attributes &
          (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_DIRECTORY)) != 0;
}

}  // namespace

DWORD SettableAttributes(DWORD attributes) {
  const DWORD settable = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                         FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY |
                         FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  const DWORD kept = attributes & settable;
  return kept == 0 ? FILE_ATTRIBUTE_NORMAL : kept;
}

DWORD Win32FileCopy::CopyContent(HANDLE from, HANDLE to, CopyProgressListener& listener) {
  if (buffer_.empty()) buffer_.resize(kChunkBytes);
  std::int64_t total = 0;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(from, buffer_.data(), kChunkBytes, &got, nullptr)) return GetLastError();
    if (got == 0) break;
    DWORD written = 0;
    if (!WriteFile(to, buffer_.data(), got, &written, nullptr)) return GetLastError();
    if (written != got) return ERROR_WRITE_FAULT;
    total += got;
    if (listener.CopyProgress(total) == CopyAnswer::kCancel) return ERROR_REQUEST_ABORTED;
  }
  // An empty file's end was reported by the question before its first byte.
  return 0;
}

OperationError Win32FileCopy::Copy(const std::wstring& source, const std::wstring& destination,
                                   CopyProgressListener& listener) {
  // An abort asked for before this file ends it before anything is opened.
  if (listener.CopyProgress(0) == CopyAnswer::kCancel) {
    return SystemError(ERROR_REQUEST_ABORTED);
  }
  HandleCloser from(CreateFileW(source.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!from.valid()) return SystemError(GetLastError());
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(from.get(), &info)) return SystemError(GetLastError());
  if (IsProtectedDestination(destination)) return SystemError(ERROR_ACCESS_DENIED);

  // Make the temporary beside the destination, fill it, set its time and
  // attributes, then publish it; any failure on the way discards it.
  Win32TemporaryFile temporary;
  const OperationError created = temporary.Create(destination);
  if (created.Failed()) return created;
  DWORD error = CopyContent(from.get(), temporary.handle(), listener);
  // Written through before it takes the final name: a copy that carries the
  // source's stamp must never turn out empty after a power loss.
  if (error == 0 && !FlushFileBuffers(temporary.handle())) error = GetLastError();
  if (error == 0 && !SetFileTime(temporary.handle(), nullptr, nullptr, &info.ftLastWriteTime)) {
    error = GetLastError();
  }
  if (error != 0) return SystemError(error);
  return temporary.Keep(SettableAttributes(info.dwFileAttributes));
}
