/*
 * Creates the job window's child controls and gives them their fonts, texts, glyphs and places.
 * Controls start with zero size and show nothing until PlaceControl or PlaceBottomStrip sizes
 * them. No state is kept here: each control holds its own, reached by messages. A status bar is
 * either in parts (SetFivePanels, then SetPanelText) or in single-text mode (SetSingleText, then
 * SetSimpleText). Fonts and image lists are only referenced by the controls, so they must outlive
 * their use there.
 */
#include "window/win32/controls.h"

namespace {

HWND CreateChild(HWND parent, int id, const wchar_t* className, const wchar_t* text, DWORD style) {
  // For a child window the menu parameter carries the control's id.
  return CreateWindowExW(0, className, text, WS_CHILD | WS_CLIPSIBLINGS | style, 0, 0, 0, 0, parent,
                         reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                         reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(parent, GWLP_HINSTANCE)),
                         nullptr);
}

}  // namespace

void UseFont(HWND control, HFONT font) {
  SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
}

HFONT CreateControlFont(int dpi) {
  // The negative height asks for the height of the characters themselves; a positive one would
  // include the internal leading and give smaller text.
  return CreateFontW(-window_layout::ScaledToDpi(window_layout::kFontHeight, dpi), 0, 0, 0,
                     FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                     CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE,
                     L"MS Sans Serif");
}

HWND CreateStatusBar(HWND parent, int id, HFONT font) {
  const HWND bar = CreateChild(parent, id, STATUSCLASSNAMEW, L"",
                               WS_VISIBLE | CCS_NOPARENTALIGN | CCS_NORESIZE | CCS_NODIVIDER);
  UseFont(bar, font);
  return bar;
}

HWND CreateBottomStatusBar(HWND parent, int id, HFONT font) {
  const HWND bar =
      CreateChild(parent, id, STATUSCLASSNAMEW, L"",
                  WS_VISIBLE | SBARS_SIZEGRIP | CCS_NOPARENTALIGN | CCS_NORESIZE | CCS_NODIVIDER);
  UseFont(bar, font);
  return bar;
}

void PlaceBottomStrip(HWND bar, int clientWidth, int clientHeight, int dpi) {
  const int height = window_layout::ScaledToDpi(window_layout::kMessageStripHeight, dpi);
  SetWindowPos(bar, nullptr, 0, clientHeight - height, clientWidth, height,
               SWP_NOZORDER | SWP_NOACTIVATE);
}

void SetFivePanels(HWND bar, int dpi) {
  int rightEdges[5] = {-1, -1, -1, -1, -1};
  for (int panel = 0; panel + 1 < window_layout::kPanelCount; ++panel) {
    // The multiple is scaled, not the single width, so rounding does not add up across panels.
    // With 100-pixel panels at 144 dpi the edges are 150, 300, 450, 600 and -1, which runs to the
    // bar's end.
    rightEdges[panel] = window_layout::ScaledToDpi((panel + 1) * window_layout::kPanelWidth, dpi);
  }
  // In simple mode the parts would stay hidden.
  SendMessageW(bar, SB_SIMPLE, FALSE, 0);
  SendMessageW(bar, SB_SETPARTS, 5, reinterpret_cast<LPARAM>(rightEdges));
}

void SetSingleText(HWND bar) { SendMessageW(bar, SB_SIMPLE, TRUE, 0); }

void SetPanelText(HWND bar, int panel, const std::wstring& text) {
  SendMessageW(bar, SB_SETTEXTW, static_cast<WPARAM>(panel),
               reinterpret_cast<LPARAM>(text.c_str()));
}

void SetSimpleText(HWND bar, const std::wstring& text) {
  SendMessageW(bar, SB_SETTEXTW, SB_SIMPLEID, reinterpret_cast<LPARAM>(text.c_str()));
}

HWND CreateProgressBar(HWND parent, int id) {
  return CreateChild(parent, id, PROGRESS_CLASSW, L"", WS_VISIBLE);
}

HWND CreateGlyphButton(HWND parent, int id, const wchar_t* caption, HFONT font) {
  const HWND button =
      CreateChild(parent, id, WC_BUTTONW, caption, WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON);
  UseFont(button, font);
  return button;
}

void SetButtonGlyphs(HWND button, HIMAGELIST glyphs, int dpi) {
  // With a null list the button keeps whatever glyphs it already had.
  if (!glyphs) return;
  BUTTON_IMAGELIST list{};
  list.himl = glyphs;
  list.margin = {window_layout::ScaledToDpi(4, dpi), 0, 0, 0};
  list.uAlign = BUTTON_IMAGELIST_ALIGN_LEFT;
  SendMessageW(button, BCM_SETIMAGELIST, 0, reinterpret_cast<LPARAM>(&list));
}

HIMAGELIST GlyphImageList(const Win32Image& normal, const Win32Image& disabled) {
  if (!normal.bitmap() || !disabled.bitmap()) return nullptr;
  const HIMAGELIST list = ImageList_Create(normal.width(), normal.height(), ILC_COLOR32, 6, 0);
  if (!list) return nullptr;
  // One image per button state, in the order normal, hot, pressed, disabled,
  // default, stylus-hot.
  const HBITMAP images[6] = {normal.bitmap(),   normal.bitmap(), normal.bitmap(),
                             disabled.bitmap(), normal.bitmap(), normal.bitmap()};
  // ImageList_Add copies the bitmap and takes the number of images from its width, so the disabled
  // image must be as wide as the normal one for the six states to line up.
  for (const HBITMAP image : images) ImageList_Add(list, image, nullptr);
  return list;
}

void PlaceControl(HWND control, const window_layout::Place& place, int clientWidth,
                  int clientHeight, int dpi) {
  using window_layout::ScaledToDpi;
  const int designWidth = ScaledToDpi(window_layout::kClientWidth, dpi);
  const int designHeight = ScaledToDpi(window_layout::kClientHeight, dpi);
  const int placeWidth = ScaledToDpi(place.width, dpi);
  const int placeTop = ScaledToDpi(place.top, dpi);
  // Surplus client width goes to the control: with a scaled design width of, say, 500, a 300-wide
  // place becomes 420 in a client of 620. A narrower client shrinks it, down to 0 at the least.
  const int width = place.widens ? placeWidth + clientWidth - designWidth : placeWidth;
  const int top = place.movesDown ? placeTop + clientHeight - designHeight : placeTop;
  SetWindowPos(control, nullptr, ScaledToDpi(place.left, dpi), top, width > 0 ? width : 0,
               ScaledToDpi(place.height, dpi), SWP_NOZORDER | SWP_NOACTIVATE);
}
