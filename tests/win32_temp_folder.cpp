#include "tests/win32_temp_folder.h"

#include <atomic>
#include <cstdio>
#include <stdexcept>

namespace {

constexpr wchar_t kFolderPrefix[] = L"tervik-test-";

void Require(bool condition, const char* what) {
  if (!condition) throw std::runtime_error(what);
}

// Deletes a tree below `path`, which must lie in a test folder.
void RemoveTree(const std::wstring& path) {
  // Checked again at each level of the recursion. Child paths extend their parent's, so they keep
  // the prefix and pass.
  Require(path.find(kFolderPrefix) != std::wstring::npos,
          "refusing to remove outside a test folder");
  WIN32_FIND_DATAW found;
  const HANDLE find = FindFirstFileW((L"\\\\?\\" + path + L"\\*").c_str(), &found);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = found.cFileName;
      // In a do-while loop, continue still evaluates the condition, so the search moves on.
      if (name == L"." || name == L"..") continue;
      const std::wstring child = path + L"\\" + name;
      // DeleteFileW refuses read-only files, so the attribute is cleared first.
      SetFileAttributesW((L"\\\\?\\" + child).c_str(), FILE_ATTRIBUTE_NORMAL);
      // A directory that is a reparse point, such as a junction, is removed as a link. Descending
      // into it would delete the contents of its target.
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
          !(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        RemoveTree(child);
      } else if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveDirectoryW((L"\\\\?\\" + child).c_str());
      } else {
        DeleteFileW((L"\\\\?\\" + child).c_str());
      }
    } while (FindNextFileW(find, &found));
    // The search handle must be closed first, since an open one can keep the directory from going
    // away.
    FindClose(find);
  }
  RemoveDirectoryW((L"\\\\?\\" + path).c_str());
}

}  // namespace

Win32TempFolder::Win32TempFolder() {
  wchar_t temp[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
  // GetTempPathW returns 0 on failure and the needed size when the buffer is too small.
  Require(length > 3 && length <= MAX_PATH, "no temporary directory");
  std::wstring base(temp, length);
  while (!base.empty() && base.back() == L'\\') base.pop_back();
  // An absolute drive path below the drive's root, never the root itself.
  Require(base.size() > 3 && base[1] == L':' && base[2] == L'\\',
          "temporary directory not absolute");
  static std::atomic<unsigned> counter{0};
  wchar_t name[64];
  // The process id separates test programs running at once, the counter the folders within one:
  // process 1234 gets tervik-test-1234-0, then tervik-test-1234-1.
  std::swprintf(name, 64, L"%ls%lu-%u", kFolderPrefix, GetCurrentProcessId(), counter++);
  root_ = base + L"\\" + name;
  // Fails if the folder already exists, so leftovers are never reused.
  Require(CreateDirectoryW(root_.c_str(), nullptr) != 0, "cannot make the test folder");
}

Win32TempFolder::~Win32TempFolder() { RemoveTree(root_); }

std::wstring Win32TempFolder::Path(const std::wstring& relative) const {
  // Refuses two dots anywhere, even inside a name like "a..b".
  Require(relative.find(L"..") == std::wstring::npos, "test path leaves the folder");
  return relative.empty() ? root_ : root_ + L"\\" + relative;
}

// Makes one level only: the parent must exist and the directory must not.
void Win32TempFolder::MakeDir(const std::wstring& relative) const {
  Require(CreateDirectoryW((L"\\\\?\\" + Path(relative)).c_str(), nullptr) != 0, "cannot make dir");
}

void Win32TempFolder::WriteFile(const std::wstring& relative, const std::string& content,
                                std::uint64_t lastWrite) const {
  const HANDLE file = CreateFileW((L"\\\\?\\" + Path(relative)).c_str(), GENERIC_WRITE, 0, nullptr,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  Require(file != INVALID_HANDLE_VALUE, "cannot write file");
  DWORD written = 0;
  const bool ok =
      content.empty() ||
      ::WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
  // Stamped after the write, which would otherwise set the time itself. Zero keeps the time of
  // writing.
  if (lastWrite != 0) {
    FILETIME time{static_cast<DWORD>(lastWrite), static_cast<DWORD>(lastWrite >> 32)};
    SetFileTime(file, nullptr, nullptr, &time);
  }
  // Closed before the check, so a throw leaves no handle open.
  CloseHandle(file);
  Require(ok, "write failed");
}

std::string Win32TempFolder::ReadFile(const std::wstring& relative) const {
  const HANDLE file = CreateFileW((L"\\\\?\\" + Path(relative)).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "<missing>";
  std::string content;
  char buffer[65536];
  DWORD got = 0;
  while (::ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
    content.append(buffer, got);
  CloseHandle(file);
  return content;
}

FILETIME Win32TempFolder::LastWrite(const std::wstring& relative) const {
  // Zeroed so that a missing file yields a zero time.
  WIN32_FILE_ATTRIBUTE_DATA data{};
  GetFileAttributesExW((L"\\\\?\\" + Path(relative)).c_str(), GetFileExInfoStandard, &data);
  return data.ftLastWriteTime;
}

DWORD Win32TempFolder::Attributes(const std::wstring& relative) const {
  return GetFileAttributesW((L"\\\\?\\" + Path(relative)).c_str());
}

std::size_t Win32TempFolder::CountEntries(const std::wstring& relative) const {
  std::size_t count = 0;
  WIN32_FIND_DATAW found;
  const HANDLE find = FindFirstFileW((L"\\\\?\\" + Path(relative) + L"\\*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return 0;
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") ++count;
  } while (FindNextFileW(find, &found));
  FindClose(find);
  return count;
}

std::uint64_t LocalFileTime(int year, int month, int day, int hour, int minute, int second) {
  SYSTEMTIME local{};
  local.wYear = static_cast<WORD>(year);
  local.wMonth = static_cast<WORD>(month);
  local.wDay = static_cast<WORD>(day);
  local.wHour = static_cast<WORD>(hour);
  local.wMinute = static_cast<WORD>(minute);
  local.wSecond = static_cast<WORD>(second);
  FILETIME localTime;
  FILETIME universal;
  SystemTimeToFileTime(&local, &localTime);
  // The inverse of the conversion the listing applies.
  LocalFileTimeToFileTime(&localTime, &universal);
  // Joins the halves as WriteFile splits them: high 1 and low 2 give 0x100000002.
  return (static_cast<std::uint64_t>(universal.dwHighDateTime) << 32) | universal.dwLowDateTime;
}
