// The window procedure of a class whose windows each belong to one C++ object:
// the object is handed to CreateWindowExW as its creation parameter and kept in
// the window's user data from WM_NCCREATE on, and every message goes to it.
#pragma once

#include <windows.h>

// Sends each message of `window` to the HandleMessage of its `Object`, which
// learns its window handle (`window_`) from the first message on, before
// CreateWindowExW returns it. Messages that arrive before that or after the
// object cleared the user data get the default handling. `Object` names this
// function a friend.
template <typename Object>
LRESULT CALLBACK RouteToObject(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* created =
        static_cast<Object*>(reinterpret_cast<const CREATESTRUCTW*>(lParam)->lpCreateParams);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(created));
    created->window_ = window;
  }
  auto* object = reinterpret_cast<Object*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!object) return DefWindowProcW(window, message, wParam, lParam);
  return object->HandleMessage(message, wParam, lParam);
}
