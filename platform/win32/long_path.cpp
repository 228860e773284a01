#include "platform/win32/long_path.h"

#include <windows.h>

#include <cstring>
#include <vector>

namespace {

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool IsDriveLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

bool StartsWith(const std::wstring& text, const wchar_t* prefix) {
  return text.compare(0, std::wcslen(prefix), prefix) == 0;
}

// "\\?\..." and "\\.\..." are handed to the system as they are.
bool IsExtendedOrDevice(const std::wstring& path) {
  return path.size() >= 4 && path[0] == L'\\' && path[1] == L'\\' &&
         (path[2] == L'?' || path[2] == L'.') && path[3] == L'\\';
}

// Position just after the next separator-delimited name starting at `from`.
std::size_t EndOfName(const std::wstring& path, std::size_t from) {
  while (from < path.size() && !IsSeparator(path[from])) ++from;
  return from;
}

// The system's full form of a short root-relative piece ("C:", "\", ".").
std::wstring SystemFullPath(const wchar_t* piece) {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length =
        GetFullPathNameW(piece, static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
    if (length == 0) return {};
    if (length < buffer.size()) return std::wstring(buffer.data(), length);
    buffer.resize(length + 1);
  }
}

bool IsAbsoluteDrivePath(const std::wstring& path) {
  return path.size() >= 3 && IsDriveLetter(path[0]) && path[1] == L':' && IsSeparator(path[2]);
}

bool IsNetworkPath(const std::wstring& path) {
  return path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1]);
}

// The absolute directory a non-absolute path is read against, and the rest.
std::wstring AbsoluteForm(const std::wstring& path) {
  if (IsAbsoluteDrivePath(path) || IsNetworkPath(path)) return path;
  std::wstring base;
  std::wstring rest;
  if (path.size() >= 2 && IsDriveLetter(path[0]) && path[1] == L':') {
    base = SystemFullPath(path.substr(0, 2).c_str());  // current directory of that drive
    rest = path.substr(2);
  } else if (!path.empty() && IsSeparator(path[0])) {
    base = SystemFullPath(L"\\");  // root of the current drive
    rest = path.substr(1);
  } else {
    base = SystemFullPath(L".");
    rest = path;
  }
  if (!IsAbsoluteDrivePath(base) && !IsNetworkPath(base)) return {};
  return base + L"\\" + rest;
}

// Appends the names of `tail` to `result` after its fixed root of `rootLength`
// characters: empty names and "." are dropped, ".." takes back one name.
void AppendNormalisedNames(std::wstring& result, std::size_t rootLength, const std::wstring& tail) {
  std::vector<std::size_t> nameStarts;
  std::size_t position = 0;
  while (position < tail.size()) {
    const std::size_t end = EndOfName(tail, position);
    const std::wstring name = tail.substr(position, end - position);
    position = end + 1;
    if (name.empty() || name == L".") continue;
    if (name == L"..") {
      if (!nameStarts.empty()) {
        result.resize(nameStarts.back());
        nameStarts.pop_back();
      }
      continue;
    }
    nameStarts.push_back(result.size());
    if (result.size() > rootLength || result.back() != L'\\') result += L'\\';
    result += name;
  }
}

}  // namespace

std::size_t RootLength(const std::wstring& path) {
  std::size_t start = 0;
  bool network = false;
  if (StartsWith(path, L"\\\\?\\UNC\\")) {
    start = 8;
    network = true;
  } else if (IsExtendedOrDevice(path)) {
    start = 4;
  } else if (IsNetworkPath(path)) {
    start = 2;
    network = true;
  }
  if (network) {
    const std::size_t serverEnd = EndOfName(path, start);
    return serverEnd >= path.size() ? path.size() : EndOfName(path, serverEnd + 1);
  }
  if (path.size() >= start + 2 && IsDriveLetter(path[start]) && path[start + 1] == L':') {
    return path.size() > start + 2 && IsSeparator(path[start + 2]) ? start + 3 : start + 2;
  }
  return start;
}

std::wstring ExtendedLengthPath(const std::wstring& path) {
  if (path.empty() || IsExtendedOrDevice(path)) return path;
  std::wstring absolute = AbsoluteForm(path);
  // Without a current directory there is nothing sound to build: the plain
  // prefix makes the system refuse the path instead of guessing a place.
  if (absolute.empty()) return L"\\\\?\\" + path;
  for (wchar_t& c : absolute) {
    if (c == L'/') c = L'\\';
  }
  const std::size_t rootLength = RootLength(absolute);
  std::wstring result = IsNetworkPath(absolute)
                            ? L"\\\\?\\UNC\\" + absolute.substr(2, rootLength - 2)
                            : L"\\\\?\\" + absolute.substr(0, rootLength);
  AppendNormalisedNames(result, result.size(), absolute.substr(rootLength));
  return result;
}
