// The application's own window: never seen itself, it owns the task-bar button,
// which therefore shows the application title ("tervik") and the program icon
// instead of the job window's caption. The job window is owned by it, so that
// minimising, restoring, activating and closing from the task bar reach the job
// window through it.
#pragma once

#include <windows.h>

#include "window/win32/window_object.h"

class Win32ApplicationWindow {
 public:
  Win32ApplicationWindow() = default;
  ~Win32ApplicationWindow();
  Win32ApplicationWindow(const Win32ApplicationWindow&) = delete;
  Win32ApplicationWindow& operator=(const Win32ApplicationWindow&) = delete;

  // Makes the window with `title` and shows its task-bar button; false when the
  // system refuses.
  bool Create(HINSTANCE instance, const wchar_t* title);
  // The window that activation and closing are handed to.
  void SetMainWindow(HWND window) { mainWindow_ = window; }
  HWND handle() const { return window_; }

 private:
  template <typename Object>
  friend LRESULT CALLBACK RouteToObject(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);

  HWND window_ = nullptr;
  HWND mainWindow_ = nullptr;
};
