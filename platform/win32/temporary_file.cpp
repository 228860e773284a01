#include "platform/win32/temporary_file.h"

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <vector>

#include "platform/win32/long_path.h"
#include "platform/win32/system_error.h"

namespace {

constexpr DWORD kTemporaryAttributes = FILE_ATTRIBUTE_HIDDEN;

// 64-bit FNV-1a over the name's UTF-16 units, upper-cased as the file system
// compares them, so differently spelt names of one file share one temporary.
std::uint64_t NameHash(const std::wstring& name) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  std::wstring upperName = name;
  if (!upperName.empty()) {
    LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, name.data(), static_cast<int>(name.size()),
                 upperName.data(), static_cast<int>(upperName.size()));
  }
  for (const wchar_t unit : upperName) {
    const auto upper = static_cast<std::uint16_t>(unit);
    hash = (hash ^ (upper & 0xFF)) * 0x100000001b3ull;
    hash = (hash ^ (upper >> 8)) * 0x100000001b3ull;
  }
  return hash;
}

// The path in the form the rename by handle takes: the system's own ("\??\...").
std::wstring SystemPathOf(const std::wstring& path) {
  std::wstring extended = ExtendedLengthPath(path);
  if (extended.compare(0, 4, L"\\\\?\\") == 0 || extended.compare(0, 4, L"\\\\.\\") == 0) {
    extended.replace(0, 4, L"\\??\\");
  }
  return extended;
}

// An error that means the file system has no such operation, as opposed to one
// that refused this rename.
bool IsUnsupported(DWORD error) {
  return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
         error == ERROR_INVALID_FUNCTION || error == ERROR_CALL_NOT_IMPLEMENTED;
}

}  // namespace

std::wstring TemporaryNameBeside(const std::wstring& destination) {
  const std::size_t slash = destination.find_last_of(L"\\/");
  const std::size_t nameStart = slash == std::wstring::npos ? 0 : slash + 1;
  wchar_t name[32];
  std::swprintf(name, 32, L".tervik-%016llx.tmp",
                static_cast<unsigned long long>(NameHash(destination.substr(nameStart))));
  return destination.substr(0, nameStart) + name;
}

OperationError Win32TemporaryFile::Create(const std::wstring& destination) {
  Discard();
  destination_ = destination;
  const std::wstring path = TemporaryNameBeside(destination);
  const DWORD access = GENERIC_WRITE | DELETE;
  const DWORD flags = kTemporaryAttributes | FILE_FLAG_SEQUENTIAL_SCAN;
  handle_ = CreateFileW(path.c_str(), access, 0, nullptr, CREATE_NEW, flags, nullptr);
  if (handle_ == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) {
    // Left by a copy of this same file that was killed where the system would
    // not delete it by itself. A copy still running holds it open, and then
    // removing it fails with a sharing violation, which is reported.
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (!DeleteFileW(path.c_str())) return SystemError(GetLastError());
    handle_ = CreateFileW(path.c_str(), access, 0, nullptr, CREATE_NEW, flags, nullptr);
  }
  if (handle_ == INVALID_HANDLE_VALUE) return SystemError(GetLastError());
  path_ = path;
  // Refused by some file systems (FAT on some systems, some network shares);
  // the recognisable name covers those.
  deleteOnClose_ = MarkForDeletion(true);
  return {};
}

bool Win32TemporaryFile::MarkForDeletion(bool deleteOnClose) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = deleteOnClose ? TRUE : FALSE;
  return SetFileInformationByHandle(handle_, FileDispositionInfo, &disposition,
                                    sizeof(disposition)) != 0;
}

DWORD Win32TemporaryFile::RenameByHandle() {
  const std::wstring target = SystemPathOf(destination_);
  const std::size_t nameBytes = target.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + nameBytes);
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->ReplaceIfExists = TRUE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(nameBytes);
  std::memcpy(rename->FileName, target.data(), nameBytes);
  if (!SetFileInformationByHandle(handle_, FileRenameInfo, rename,
                                  static_cast<DWORD>(buffer.size()))) {
    return GetLastError();
  }
  return 0;
}

DWORD Win32TemporaryFile::MoveByName() {
  // Closing can report a write that failed late.
  const bool closed = CloseHandle(handle_) != 0;
  handle_ = INVALID_HANDLE_VALUE;
  if (!closed) return GetLastError();
  if (!MoveFileExW(path_.c_str(), destination_.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return GetLastError();
  }
  return 0;
}

OperationError Win32TemporaryFile::Keep(DWORD attributes) {
  DWORD error = 0;
  FILE_BASIC_INFO basic{};  // times left at 0 stay as they are
  basic.FileAttributes = attributes;
  if (!SetFileInformationByHandle(handle_, FileBasicInfo, &basic, sizeof(basic))) {
    error = GetLastError();
  }
  if (error == 0 && deleteOnClose_) {
    // From here until the rename a kill leaves the temporary under its
    // recognisable name: the next copy of this file removes it.
    if (!MarkForDeletion(false)) {
      error = GetLastError();
    } else {
      deleteOnClose_ = false;
      error = RenameByHandle();
      if (IsUnsupported(error)) error = MoveByName();
    }
  } else if (error == 0) {
    error = MoveByName();
  }
  if (error != 0) {
    Discard();
    return SystemError(error);
  }
  // Renamed already, and flushed before: whatever closing says, the copy stands.
  if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  handle_ = INVALID_HANDLE_VALUE;
  path_.clear();
  return {};
}

void Win32TemporaryFile::Discard() {
  if (handle_ != INVALID_HANDLE_VALUE) {
    if (!deleteOnClose_) {
      // A read-only file cannot be marked; marked, it goes when the handle closes.
      FILE_BASIC_INFO basic{};
      basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
      SetFileInformationByHandle(handle_, FileBasicInfo, &basic, sizeof(basic));
      deleteOnClose_ = MarkForDeletion(true);
    }
    CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }
  if (path_.empty()) return;
  if (!deleteOnClose_) {
    SetFileAttributesW(path_.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(path_.c_str());
  }
  deleteOnClose_ = false;
  path_.clear();
}
