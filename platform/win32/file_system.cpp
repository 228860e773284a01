#include "platform/win32/file_system.h"

#include <windows.h>

#include "platform/error_texts.h"
#include "platform/system_text.h"
#include "platform/win32/file_time.h"
#include "platform/win32/long_path.h"
#include "platform/win32/system_error.h"

namespace {

std::int64_t SizeOf(DWORD high, DWORD low) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(high) << 32) | low);
}

// The directory part of a listing pattern ("C:\dir\*.*" gives "C:\dir").
std::wstring DirectoryOfPattern(const std::wstring& pattern) {
  const std::size_t slash = pattern.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring(L".") : pattern.substr(0, slash);
}

bool IsDotOrDotDot(const wchar_t* name) {
  return std::wcscmp(name, L".") == 0 || std::wcscmp(name, L"..") == 0;
}

FileIdentity IdentityOfHandle(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return {};
  return {info.dwVolumeSerialNumber,
          (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// Opens a file or directory only to ask about it, links followed.
HANDLE OpenForQuery(const std::wstring& path) {
  return CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// A FindFirstFileW listing, one entry ahead. Directory entries get their identity
// so that the passes can recognise the destination root and link cycles.
class Win32Listing : public DirectoryListing {
 public:
  Win32Listing(HANDLE find, const WIN32_FIND_DATAW& first, std::wstring directoryLong)
      : find_(find), data_(first), directoryLong_(std::move(directoryLong)) {}
  ~Win32Listing() override { FindClose(find_); }
  Win32Listing(const Win32Listing&) = delete;
  Win32Listing& operator=(const Win32Listing&) = delete;

  bool Next(DirEntry& entry) override {
    if (!pending_) return false;
    entry.name = data_.cFileName;
    entry.attributes = data_.dwFileAttributes;
    entry.size = SizeOf(data_.nFileSizeHigh, data_.nFileSizeLow);
    entry.stamp = PackedStampOf(data_.ftLastWriteTime);
    entry.identity = {};
    if ((entry.attributes & FILE_ATTRIBUTE_DIRECTORY) && !IsDotOrDotDot(data_.cFileName)) {
      entry.identity = IdentityOfDirectory(entry.name);
    }
    pending_ = FindNextFileW(find_, &data_) != 0;
    return true;
  }

 private:
  FileIdentity IdentityOfDirectory(const std::wstring& name) const {
    const HANDLE handle = OpenForQuery(directoryLong_ + L"\\" + name);
    if (handle == INVALID_HANDLE_VALUE) return {};
    const FileIdentity identity = IdentityOfHandle(handle);
    CloseHandle(handle);
    return identity;
  }

  HANDLE find_;
  WIN32_FIND_DATAW data_;
  std::wstring directoryLong_;
  bool pending_ = true;
};

// Errors that mean the path names nothing, as opposed to a path that exists but
// cannot be asked about.
bool MeansMissing(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_NOT_READY:
      return true;
    default:
      return false;
  }
}

}  // namespace

NativeString Win32FileSystem::AllEntriesPattern(const NativeString& dir) const {
  return dir + L"\\*.*";
}

NativeString Win32FileSystem::ToLongPath(const NativeString& path) const {
  return ExtendedLengthPath(path);
}

std::unique_ptr<DirectoryListing> Win32FileSystem::ListEntries(const NativeString& pattern) {
  // The listing itself takes the extended form too, so that a directory deeper
  // than the plain form's limit is listed instead of looking empty.
  const std::wstring patternLong = ExtendedLengthPath(pattern);
  WIN32_FIND_DATAW first;
  const HANDLE find = FindFirstFileW(patternLong.c_str(), &first);
  if (find == INVALID_HANDLE_VALUE) {
    listingFailure_ = OperationError::System(static_cast<std::int32_t>(GetLastError()));
    return nullptr;
  }
  return std::make_unique<Win32Listing>(find, first, DirectoryOfPattern(patternLong));
}

bool Win32FileSystem::IsExistingFile(const NativeString& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return false;
  }
  if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return true;
  // A link counts when its target opens.
  const HANDLE handle = OpenForQuery(path);
  if (handle == INVALID_HANDLE_VALUE) return false;
  CloseHandle(handle);
  return true;
}

bool Win32FileSystem::IsExistingDirectory(const NativeString& path, const ListingPlace&) {
  // A name the destination takes for another directory's of this run is not this one's.
  if (confined_.IsBelow(path) && !settled_.Claim(path)) return false;
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return !MeansMissing(GetLastError());
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
  // Inside the destination, a link to a directory is no directory to write into.
  if (confined_.IsBelow(path)) {
    return !(attributes & FILE_ATTRIBUTE_REPARSE_POINT) && confined_.ReachableWithoutLinks(path);
  }
  return true;
}

FileIdentity Win32FileSystem::IdentityOf(const NativeString& path) {
  const HANDLE handle = OpenForQuery(ExtendedLengthPath(path));
  if (handle == INVALID_HANDLE_VALUE) return {};
  const FileIdentity identity = IdentityOfHandle(handle);
  CloseHandle(handle);
  return identity;
}

OperationError Win32FileSystem::MakeDirectoryPath(const NativeString& path) {
  std::wstring trimmed = path;
  const std::size_t root = RootLength(trimmed);
  while (trimmed.size() > root && (trimmed.back() == L'\\' || trimmed.back() == L'/')) {
    trimmed.pop_back();
  }
  if (trimmed.size() <= root || IsExistingDirectory(trimmed)) return {};
  const std::size_t slash = trimmed.find_last_of(L"\\/");
  if (slash != std::wstring::npos && slash >= root) {
    const OperationError parentError = MakeDirectoryPath(trimmed.substr(0, slash));
    if (parentError.Failed()) return parentError;
  }
  return MakeDirectory(trimmed);
}

OperationError Win32FileSystem::MakeDirectory(const NativeString& path) {
  if (confined_.IsBelow(path) && !settled_.Claim(path)) return OperationError::NameTaken();
  // A link on the way would put the directory outside the destination.
  if (!confined_.ParentReachableWithoutLinks(path)) return SystemError(ERROR_ACCESS_DENIED);
  if (!CreateDirectoryW(path.c_str(), nullptr)) return SystemError(GetLastError());
  return {};
}

OperationError Win32FileSystem::SetAttributes(const NativeString& path, std::uint32_t attributes) {
  // The attributes would land on whatever a link inside the destination points to.
  if (confined_.IsLinkBelow(path) || !confined_.ParentReachableWithoutLinks(path)) {
    return SystemError(ERROR_ACCESS_DENIED);
  }
  if (!SetFileAttributesW(path.c_str(), SettableAttributes(attributes))) {
    return SystemError(GetLastError());
  }
  return {};
}

void Win32FileSystem::ConfineWritesBeneath(const NativeString& root) {
  // Every path below the root is checked, one query per directory and run, for a
  // link on its way; a file link itself is safe, because the copy moves a new
  // file over the link and never writes through it. (A link swapped in while the
  // run goes on is not caught.)
  confined_.Reset(root);
}

FileStatus Win32FileSystem::ProbeFile(const NativeString& path, const ListingPlace&) {
  // A name the destination takes for another one of this run has no file of its own.
  if (confined_.IsBelow(path) && !settled_.Claim(path)) return {};
  // Inside the destination a link counts as missing, so that the copy replaces it.
  if (confined_.IsLinkBelow(path) || !confined_.ParentReachableWithoutLinks(path)) return {};
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
    if (GetLastError() != ERROR_SHARING_VIOLATION) return {};
    // A file locked against queries is still listed by its directory.
    WIN32_FIND_DATAW found;
    const HANDLE find = FindFirstFileW(path.c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return {};
    FindClose(find);
    data.dwFileAttributes = found.dwFileAttributes;
    data.ftLastWriteTime = found.ftLastWriteTime;
    data.nFileSizeHigh = found.nFileSizeHigh;
    data.nFileSizeLow = found.nFileSizeLow;
  }
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return {};
  if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    // A link: the stamp and size of its target; a dangling link has none.
    const HANDLE handle = OpenForQuery(path);
    if (handle == INVALID_HANDLE_VALUE) return {};
    BY_HANDLE_FILE_INFORMATION info;
    const bool known = GetFileInformationByHandle(handle, &info) != 0;
    CloseHandle(handle);
    if (!known || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return {};
    return {PackedStampOf(info.ftLastWriteTime), SizeOf(info.nFileSizeHigh, info.nFileSizeLow)};
  }
  return {PackedStampOf(data.ftLastWriteTime), SizeOf(data.nFileSizeHigh, data.nFileSizeLow)};
}

OperationError Win32FileSystem::CopyWithProgress(const NativeString& source,
                                                 const NativeString& destination,
                                                 CopyProgressListener& listener,
                                                 const ListingPlace&) {
  if (confined_.IsBelow(destination) && !settled_.Claim(destination)) {
    return OperationError::NameTaken();
  }
  if (!confined_.ParentReachableWithoutLinks(destination)) return SystemError(ERROR_ACCESS_DENIED);
  return copy_.Copy(source, destination, listener);
}

NativeString Win32FileSystem::ErrorText(const OperationError& error) {
  if (error.notRegularFile) return kNotRegularFileText;
  if (error.nameTaken) return kNameTakenText;
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(error.systemCode), 0, reinterpret_cast<wchar_t*>(&text), 0,
      nullptr);
  if (length == 0 || text == nullptr) return {};
  std::wstring message(text, length);
  LocalFree(text);
  TrimSystemText(message);
  return message;
}

void Win32FileSystem::Beep(int frequency, int milliseconds) {
  ::Beep(static_cast<DWORD>(frequency), static_cast<DWORD>(milliseconds));
}

TimeOfDay Win32FileSystem::LocalTimeOfDay() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  return {now.wHour, now.wMinute, now.wSecond, now.wMilliseconds};
}
