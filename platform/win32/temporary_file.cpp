#include "platform/win32/temporary_file.h"

#include <atomic>
#include <cwchar>

#include "platform/win32/system_error.h"

namespace {

// A name beside `destination` that no other copy uses.
std::wstring TemporaryNameBeside(const std::wstring& destination) {
  static std::atomic<unsigned> counter{0};
  const std::size_t slash = destination.find_last_of(L"\\/");
  const std::wstring directory =
      slash == std::wstring::npos ? std::wstring() : destination.substr(0, slash + 1);
  wchar_t name[64];
  std::swprintf(name, 64, L".tervik-%lx-%x.tmp", GetCurrentProcessId(), counter++);
  return directory + name;
}

}  // namespace

OperationError Win32TemporaryFile::Create(const std::wstring& destination) {
  Discard();
  destination_ = destination;
  const std::wstring path = TemporaryNameBeside(destination);
  // Hidden until it takes the final name, in case it is ever left behind.
  handle_ = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle_ == INVALID_HANDLE_VALUE) return SystemError(GetLastError());
  path_ = path;
  return {};
}

void Win32TemporaryFile::Close() {
  if (handle_ == INVALID_HANDLE_VALUE) return;
  CloseHandle(handle_);
  handle_ = INVALID_HANDLE_VALUE;
}

OperationError Win32TemporaryFile::Keep(DWORD attributes) {
  DWORD error = 0;
  // Closing can report a write that failed late.
  if (handle_ != INVALID_HANDLE_VALUE && !CloseHandle(handle_)) error = GetLastError();
  handle_ = INVALID_HANDLE_VALUE;
  if (error == 0 && !SetFileAttributesW(path_.c_str(), attributes)) error = GetLastError();
  if (error == 0 && !MoveFileExW(path_.c_str(), destination_.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    error = GetLastError();
  }
  if (error != 0) {
    Discard();
    return SystemError(error);
  }
  path_.clear();
  return {};
}

void Win32TemporaryFile::Discard() {
  Close();
  if (path_.empty()) return;
  // A read-only temporary could not be deleted otherwise.
  SetFileAttributesW(path_.c_str(), FILE_ATTRIBUTE_NORMAL);
  DeleteFileW(path_.c_str());
  path_.clear();
}
