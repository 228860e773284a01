#include "window/win32/application_window.h"

#include "window/win32/resources.h"

namespace {

constexpr wchar_t kApplicationClass[] = L"TervikApplication";

}  // namespace

Win32ApplicationWindow::~Win32ApplicationWindow() {
  if (window_) {
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
  }
}

bool Win32ApplicationWindow::Create(HINSTANCE instance, const wchar_t* title) {
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof(windowClass);
  windowClass.lpfnWndProc = &RouteToObject<Win32ApplicationWindow>;
  windowClass.hInstance = instance;
  windowClass.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(IDI_TERVIK));
  windowClass.lpszClassName = kApplicationClass;
  if (!RegisterClassExW(&windowClass) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;
  // No size, in the middle of the screen: only its task-bar button is seen.
  window_ = CreateWindowExW(0, kApplicationClass, title,
                            WS_POPUP | WS_CAPTION | WS_CLIPSIBLINGS | WS_SYSMENU | WS_MINIMIZEBOX,
                            GetSystemMetrics(SM_CXSCREEN) / 2, GetSystemMetrics(SM_CYSCREEN) / 2, 0,
                            0, nullptr, nullptr, instance, this);
  if (!window_) return false;
  ShowWindow(window_, SW_SHOWNOACTIVATE);
  return true;
}

LRESULT Win32ApplicationWindow::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_ACTIVATE:
      // Activated from the task bar or by Alt+Tab: the job window takes over.
      if (LOWORD(wParam) != WA_INACTIVE && mainWindow_ && IsWindowVisible(mainWindow_)) {
        SetActiveWindow(mainWindow_);
        return 0;
      }
      break;
    case WM_CLOSE:
      // Closing from the task bar closes the job window, which decides what that means.
      if (mainWindow_) PostMessageW(mainWindow_, WM_CLOSE, 0, 0);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(window_, message, wParam, lParam);
}
