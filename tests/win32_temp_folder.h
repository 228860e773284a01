// A private temporary folder for tests of the Windows layer on real directories,
// removed with everything in it afterwards. Under Wine drive Z: is the whole
// Linux root, so every path a test builds is checked to lie inside this folder.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

class Win32TempFolder {
 public:
  Win32TempFolder();
  ~Win32TempFolder();
  Win32TempFolder(const Win32TempFolder&) = delete;
  Win32TempFolder& operator=(const Win32TempFolder&) = delete;

  // The folder itself (absolute, no trailing separator) and a path inside it.
  const std::wstring& Root() const { return root_; }
  std::wstring Path(const std::wstring& relative) const;

  void MakeDir(const std::wstring& relative) const;
  // Writes `content` to a new or existing file; `lastWrite` 0 keeps the current time.
  void WriteFile(const std::wstring& relative, const std::string& content,
                 std::uint64_t lastWrite = 0) const;
  std::string ReadFile(const std::wstring& relative) const;
  FILETIME LastWrite(const std::wstring& relative) const;
  DWORD Attributes(const std::wstring& relative) const;
  // Names directly inside `relative`, without "." and "..".
  std::size_t CountEntries(const std::wstring& relative) const;

 private:
  std::wstring root_;
};

// A file time from a local date and time, for stamps a test can predict.
std::uint64_t LocalFileTime(int year, int month, int day, int hour, int minute, int second);
