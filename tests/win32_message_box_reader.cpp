// Reads a message box as a user would, for the smoke test: waits up to 30 seconds
// for a dialog with the given title, prints the text it shows (UTF-8, one
// newline after it) and presses its OK button. Exits 1 when none appears.
// Usage: win32_message_box_reader.exe TITLE
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

constexpr wchar_t kDialogClass[] = L"#32770";

// The message: the longest text among the dialog's static controls (the icon
// is a static control without text).
BOOL CALLBACK KeepLongestStaticText(HWND child, LPARAM found) {
  wchar_t className[32] = {};
  GetClassNameW(child, className, 32);
  if (lstrcmpiW(className, L"Static") != 0) return TRUE;
  const int length = GetWindowTextLengthW(child);
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  GetWindowTextW(child, text.data(), length + 1);
  text.resize(static_cast<std::size_t>(length));
  auto* longest = reinterpret_cast<std::wstring*>(found);
  if (text.size() > longest->size()) *longest = text;
  return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  HWND dialog = nullptr;
  for (int tries = 0; tries < 300 && !dialog; ++tries) {
    dialog = FindWindowW(kDialogClass, argv[1]);
    if (!dialog) Sleep(100);
  }
  if (!dialog) return 1;
  std::wstring text;
  EnumChildWindows(dialog, KeepLongestStaticText, reinterpret_cast<LPARAM>(&text));
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                        nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), bytes,
                      nullptr, nullptr);
  std::fwrite(utf8.data(), 1, utf8.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  PostMessageW(dialog, WM_COMMAND, IDOK, 0);
  return 0;
}
