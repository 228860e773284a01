// A thin layer over the common controls the job window is made of: status bars
// with parts or a single text, progress bars and push buttons with a glyph.
#pragma once

// clang-format off
#include <windows.h>
#include <commctrl.h>
// clang-format on

#include <string>

#include "window/win32/image.h"
#include "window/window_layout.h"

// A free-standing status bar: not docked, no size grip; PlaceControl puts it.
HWND CreateStatusBar(HWND parent, int id, HFONT font);
// The status bar along the bottom of its parent, with a size grip. It is placed
// like the others (PlaceBottomStrip), not by the control itself: the control
// would size itself by the system's metrics, which follow the scale the
// program started with, not the window's.
HWND CreateBottomStatusBar(HWND parent, int id, HFONT font);
// Puts the bottom strip along the whole bottom edge, window_layout's height
// scaled to `dpi`.
void PlaceBottomStrip(HWND bar, int clientWidth, int clientHeight, int dpi);
// Five parts 100 pixels (at 96 dpi) wide each, the last one running to the bar's end.
void SetFivePanels(HWND bar, int dpi);
void SetSingleText(HWND bar);
void SetPanelText(HWND bar, int panel, const std::wstring& text);
void SetSimpleText(HWND bar, const std::wstring& text);

HWND CreateProgressBar(HWND parent, int id);

// A push button showing `glyphs` (see SetButtonGlyphs) to the left of `caption`.
HWND CreateGlyphButton(HWND parent, int id, const wchar_t* caption, HFONT font);
// Gives the button its glyphs, with the margin for `dpi`; none for a null list.
void SetButtonGlyphs(HWND button, HIMAGELIST glyphs, int dpi);
// The font of every control at `dpi`; the caller deletes it.
HFONT CreateControlFont(int dpi);
void UseFont(HWND control, HFONT font);
// An image list for a push button: the normal image for every state but the
// disabled one. Null when either image is missing.
HIMAGELIST GlyphImageList(const Win32Image& normal, const Win32Image& disabled);

// Moves `control` to its place, scaled to `dpi`, for a client area of the given
// size, keeping its anchored edges' distances from the design size's
// (window_layout.h), scaled alike.
void PlaceControl(HWND control, const window_layout::Place& place, int clientWidth,
                  int clientHeight, int dpi);
