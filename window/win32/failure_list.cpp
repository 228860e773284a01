#include "window/win32/failure_list.h"

// clang-format off
#include <windows.h>
#include <commctrl.h>
// clang-format on

#include "window/win32/controls.h"
#include "window/win32/dpi.h"
#include "window/win32/resources.h"
#include "window/win32/window_object.h"
#include "window/window_layout.h"

namespace {

constexpr wchar_t kListClass[] = L"TervikFailureList";
constexpr wchar_t kListTitle[] = L"tervik: failures";
constexpr DWORD kListStyle = WS_OVERLAPPEDWINDOW & ~WS_MAXIMIZEBOX;
// The list window's size and the text's margin, at 96 dpi; the tooltip's width.
constexpr int kListWidth = 640;
constexpr int kListHeight = 400;
constexpr int kMargin = 8;
constexpr int kTooltipWidth = 600;

}  // namespace

Win32FailureList::~Win32FailureList() {
  if (window_) {
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
  }
  if (tooltip_) DestroyWindow(tooltip_);
  if (font_) DeleteObject(font_);
}

std::wstring Win32FailureList::TooltipText(const std::vector<std::wstring>& lines) {
  const std::wstring count = L"... " + std::to_wstring(lines.size()) + L" failures in all.\r\n";
  const std::wstring hint = L"Double-click to read and copy the whole list.";
  // A tooltip shows at most kTooltipCharacters; whole lines are left out
  // rather than the end cut off, and the count says there are more.
  const std::size_t room = kTooltipCharacters - count.size() - hint.size();
  std::wstring text;
  std::size_t shown = 0;
  while (shown < lines.size() && shown < kTooltipLines &&
         text.size() + lines[shown].size() + 2 <= room) {
    text += lines[shown++] + L"\r\n";
  }
  if (shown < lines.size()) text += count;
  return text + hint;
}

std::wstring Win32FailureList::ListText(const std::vector<std::wstring>& lines) {
  std::wstring text;
  for (const std::wstring& line : lines) text += line + L"\r\n";
  return text;
}

void Win32FailureList::Attach(HWND owner, HWND strip, const std::vector<std::wstring>& lines) {
  owner_ = owner;
  strip_ = strip;
  lines_ = lines;
  tooltipText_ = TooltipText(lines);
  const auto instance = reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(owner, GWLP_HINSTANCE));
  if (!tooltip_) {
    tooltip_ = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_NOPREFIX,
                               CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, owner,
                               nullptr, instance, nullptr);
    if (!tooltip_) return;
    // Wrapped at this width, so several lines show; and kept up while it is read.
    SendMessageW(tooltip_, TTM_SETMAXTIPWIDTH, 0,
                 window_layout::ScaledToDpi(kTooltipWidth, WindowDpi(owner)));
    SendMessageW(tooltip_, TTM_SETDELAYTIME, TTDT_AUTOPOP, MAKELPARAM(32767, 0));
  }
  TTTOOLINFOW tool{};
  tool.cbSize = sizeof(tool);
  tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
  tool.hwnd = owner;
  tool.uId = reinterpret_cast<UINT_PTR>(strip);
  tool.lpszText = tooltipText_.data();
  SendMessageW(tooltip_, TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
  SendMessageW(tooltip_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
}

void Win32FailureList::Open() {
  if (window_) {
    ShowWindow(window_, SW_SHOWNORMAL);
    SetForegroundWindow(window_);
    return;
  }
  const auto instance = reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(owner_, GWLP_HINSTANCE));
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof(windowClass);
  windowClass.lpfnWndProc = &RouteToObject<Win32FailureList>;
  windowClass.hInstance = instance;
  windowClass.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(IDI_TERVIK));
  windowClass.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // the arrow
  windowClass.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
  windowClass.lpszClassName = kListClass;
  if (!RegisterClassExW(&windowClass) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return;
  const int dpi = WindowDpi(owner_);
  RECT outer{0, 0, window_layout::ScaledToDpi(kListWidth, dpi),
             window_layout::ScaledToDpi(kListHeight, dpi)};
  AdjustWindowRectForDpi(outer, kListStyle, dpi);
  if (!CreateWindowExW(0, kListClass, kListTitle, kListStyle, CW_USEDEFAULT, CW_USEDEFAULT,
                       outer.right - outer.left, outer.bottom - outer.top, owner_, nullptr,
                       instance, this)) {
    return;
  }
  text_ = CreateWindowExW(WS_EX_CLIENTEDGE, WC_EDITW, ListText(lines_).c_str(),
                          WS_CHILD | WS_VISIBLE | WS_VSCROLL | WS_HSCROLL | WS_TABSTOP |
                              ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | ES_AUTOHSCROLL,
                          0, 0, 0, 0, window_, nullptr, instance, nullptr);
  UseFontForDpi(WindowDpi(window_));
  SendMessageW(window_, WM_SIZE, 0, 0);
  ShowWindow(window_, SW_SHOWNORMAL);
  SetFocus(text_);
}

void Win32FailureList::UseFontForDpi(int dpi) {
  const HFONT font = CreateControlFont(dpi);
  if (text_) UseFont(text_, font);
  if (font_) DeleteObject(font_);
  font_ = font;
}

LRESULT Win32FailureList::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_SIZE: {
      RECT client;
      GetClientRect(window_, &client);
      const int margin = window_layout::ScaledToDpi(kMargin, WindowDpi(window_));
      if (text_) {
        MoveWindow(text_, margin, margin, client.right - 2 * margin, client.bottom - 2 * margin,
                   TRUE);
      }
      return 0;
    }
    case WM_DPICHANGED: {
      UseFontForDpi(HIWORD(wParam));
      const auto* suggested = reinterpret_cast<const RECT*>(lParam);
      SetWindowPos(window_, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_SETFOCUS:
      if (text_) SetFocus(text_);
      return 0;
    case WM_DESTROY:
      window_ = nullptr;
      text_ = nullptr;
      return 0;
    default:
      return DefWindowProcW(window_, message, wParam, lParam);
  }
}
