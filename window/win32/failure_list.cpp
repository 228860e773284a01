#include "window/win32/failure_list.h"

// clang-format off
#include <windows.h>
#include <commctrl.h>
// clang-format on

#include <algorithm>

#include "platform/native_text.h"
#include "window/middle_cut.h"
#include "window/win32/controls.h"
#include "window/win32/dpi.h"
#include "window/win32/resources.h"
#include "window/win32/window_object.h"
#include "window/window_layout.h"

namespace {

namespace layout = window_layout;

constexpr wchar_t kListClass[] = L"TervikFailureList";
constexpr wchar_t kListTitle[] = L"tervik: failures";
constexpr DWORD kListStyle = WS_OVERLAPPEDWINDOW & ~WS_MAXIMIZEBOX;
constexpr wchar_t kCount[] = L" failures in all.\r\n";
constexpr wchar_t kHint[] = L"Double-click to read and copy the whole list.";
// What a failure's further rows in the tooltip begin with.
constexpr wchar_t kTooltipIndent[] = L"    ";
// Close is the cancel button, so that Escape closes the window.
constexpr int kCloseId = IDCANCEL;
constexpr int kCopyAllId = 101;

// At 96 dpi: the room around the list and the buttons, a failure's room inside
// its item, how far its further rows are indented, the buttons, the smallest
// list window, and the tooltip's width.
constexpr int kMargin = 8;
constexpr int kTextPaddingX = 4;
constexpr int kTextPaddingY = 2;
constexpr int kIndent = 16;
constexpr int kButtonWidth = 75;
constexpr int kButtonHeight = 23;
constexpr int kButtonGap = 6;
constexpr int kMinClientWidth = 360;
constexpr int kMinClientHeight = 160;
constexpr int kTooltipWidth = 600;
// A list box's item is at most this high, in pixels at any scale.
constexpr int kMostItemHeight = 255;

// A DC for measuring text in `font`, the screen's.
class MeasuringDc {
 public:
  explicit MeasuringDc(HFONT font) : dc_(GetDC(nullptr)) {
    previous_ = font ? SelectObject(dc_, font) : nullptr;
  }
  ~MeasuringDc() {
    if (previous_) SelectObject(dc_, previous_);
    ReleaseDC(nullptr, dc_);
  }
  MeasuringDc(const MeasuringDc&) = delete;
  MeasuringDc& operator=(const MeasuringDc&) = delete;
  HDC dc() const { return dc_; }

 private:
  HDC dc_;
  HGDIOBJ previous_;
};

int TextWidthIn(HDC dc, std::wstring_view text) {
  SIZE size{};
  GetTextExtentPoint32W(dc, text.data(), static_cast<int>(text.size()), &size);
  return size.cx;
}

std::size_t FittingIn(HDC dc, std::wstring_view text, int width) {
  INT fit = 0;
  SIZE size{};
  GetTextExtentExPointW(dc, text.data(), static_cast<int>(text.size()), std::max(width, 0), &fit,
                        nullptr, &size);
  return static_cast<std::size_t>(std::max(fit, 0));
}

RECT WorkAreaOf(HWND window) {
  MONITORINFO monitor{};
  monitor.cbSize = sizeof(monitor);
  if (!GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &monitor)) {
    RECT screen{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    return screen;
  }
  return monitor.rcWork;
}

// The frame's share of an outer size, at `dpi`.
SIZE FrameSize(int dpi) {
  RECT outer{0, 0, 0, 0};
  AdjustWindowRectForDpi(outer, kListStyle, dpi);
  return {outer.right - outer.left, outer.bottom - outer.top};
}

// The room a list box takes beside its items: its sunken edge and its
// scroll bar, which is always shown.
int ListChromeWidth() {
  return 2 * GetSystemMetrics(SM_CXEDGE) + GetSystemMetrics(SM_CXVSCROLL);
}

}  // namespace

LRESULT CALLBACK ListKeys(HWND list, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR id,
                          DWORD_PTR object);

Win32FailureList::~Win32FailureList() {
  if (window_) {
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
  }
  if (tooltip_) DestroyWindow(tooltip_);
  if (font_) DeleteObject(font_);
}

std::wstring Win32FailureList::TooltipText(const std::vector<std::wstring>& lines,
                                           const TextHeight& heightOf, int roomHeight) {
  const std::wstring count = L"... " + std::to_wstring(lines.size()) + kCount;
  const std::wstring hint = kHint;
  // A tooltip shows at most kTooltipCharacters, and one taller than the room
  // would run off the screen: whole lines are left out rather than the end
  // cut off, and the count says there are more.
  const std::size_t room = kTooltipCharacters - count.size() - hint.size();
  std::wstring text;
  std::size_t shown = 0;
  while (shown < lines.size() && shown < kTooltipLines &&
         text.size() + lines[shown].size() + 2 <= room) {
    std::wstring longer = text + lines[shown] + L"\r\n";
    if (heightOf && heightOf(longer + (shown + 1 < lines.size() ? count : L"") + hint) > roomHeight) {
      break;
    }
    text = std::move(longer);
    ++shown;
  }
  if (shown < lines.size()) text += count;
  return text + hint;
}

std::wstring Win32FailureList::ListText(const std::vector<std::wstring>& lines) {
  std::wstring text;
  for (const std::wstring& line : lines) text += line + L"\r\n";
  return text;
}

std::vector<std::size_t> Win32FailureList::RowStarts(std::wstring_view line, int width,
                                                     int indent, const FittingCount& fitting) {
  std::vector<std::size_t> starts{0};
  std::size_t position = 0;
  int rowWidth = width;
  while (position < line.size()) {
    const std::wstring_view rest = line.substr(position);
    std::size_t length = std::min(fitting(rest, rowWidth), rest.size());
    if (length == rest.size()) break;
    // The break comes after the last separator or blank of the row's second
    // half, so that a path's rows end with whole components.
    for (std::size_t k = length; k > length / 2 && k > 0; --k) {
      const wchar_t c = rest[k - 1];
      if (c == L'\\' || c == L'/' || c == L' ') {
        length = k;
        break;
      }
    }
    // A character drawn from two code units stays on one row.
    if (length > 0 && length < rest.size() && IS_LOW_SURROGATE(rest[length])) --length;
    if (length == 0) length = IS_HIGH_SURROGATE(rest[0]) && rest.size() > 1 ? 2 : 1;
    position += length;
    if (position < line.size()) starts.push_back(position);
    rowWidth = width - indent;
  }
  return starts;
}

void Win32FailureList::Attach(HWND owner, HWND strip, const std::vector<std::wstring>& lines) {
  owner_ = owner;
  strip_ = strip;
  lines_ = lines;
  const auto instance = reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(owner, GWLP_HINSTANCE));
  const int dpi = WindowDpi(owner);
  if (!tooltip_) {
    // Shown also while another program is active: the run is over and the
    // user may well be elsewhere when the pointer comes to rest on the strip.
    tooltip_ = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr,
                               WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP,
                               CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, owner,
                               nullptr, instance, nullptr);
    if (!tooltip_) return;
    // Kept up while it is read.
    SendMessageW(tooltip_, TTM_SETDELAYTIME, TTDT_AUTOPOP, MAKELPARAM(32767, 0));
  }
  // Wrapped at this width, so several lines show, and never wider than most
  // of the work area.
  const RECT work = WorkAreaOf(owner);
  SendMessageW(tooltip_, TTM_SETMAXTIPWIDTH, 0,
               std::min<LONG>(layout::ScaledToDpi(kTooltipWidth, dpi),
                              (work.right - work.left) * 9 / 10));
  // Measured as the tooltip draws: in its font, at its width. It shows below
  // the pointer or, where that would run off the screen, above it; at most
  // half the work area's height fits on one side wherever the pointer is.
  const int tipWidth = static_cast<int>(SendMessageW(tooltip_, TTM_GETMAXTIPWIDTH, 0, 0));
  RECT margin{};
  SendMessageW(tooltip_, TTM_GETMARGIN, 0, reinterpret_cast<LPARAM>(&margin));
  const int frame = margin.top + margin.bottom + layout::ScaledToDpi(8, dpi);
  const MeasuringDc measuring(
      reinterpret_cast<HFONT>(SendMessageW(tooltip_, WM_GETFONT, 0, 0)));
  const auto heightOf = [&](const std::wstring& text) {
    RECT rect{0, 0, tipWidth, 0};
    DrawTextW(measuring.dc(), text.c_str(), static_cast<int>(text.size()), &rect,
              DT_CALCRECT | DT_WORDBREAK | DT_EXPANDTABS | DT_NOPREFIX);
    return static_cast<int>(rect.bottom - rect.top);
  };
  // The tooltip wraps only at blanks, and a path has none: left to it, a long
  // line would widen the tooltip past the screen's edge. So each line comes
  // in rows of the tooltip's width, the rows after its first indented.
  const auto fitting = [&](std::wstring_view text, int room) {
    return FittingIn(measuring.dc(), text, room);
  };
  const int indent = TextWidthIn(measuring.dc(), kTooltipIndent);
  std::vector<std::wstring> wrapped = lines;
  for (std::size_t i = 0; i < wrapped.size() && i < kTooltipLines; ++i) {
    const std::vector<std::size_t> starts = RowStarts(lines[i], tipWidth, indent, fitting);
    std::wstring rows;
    for (std::size_t row = 0; row < starts.size(); ++row) {
      const std::size_t end = row + 1 < starts.size() ? starts[row + 1] : lines[i].size();
      if (row > 0) rows += std::wstring(L"\r\n") + kTooltipIndent;
      rows += lines[i].substr(starts[row], end - starts[row]);
    }
    wrapped[i] = std::move(rows);
  }
  tooltipText_ = TooltipText(wrapped, heightOf, (work.bottom - work.top) / 2 - frame);
  TTTOOLINFOW tool{};
  tool.cbSize = sizeof(tool);
  tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
  tool.hwnd = owner;
  tool.uId = reinterpret_cast<UINT_PTR>(strip);
  tool.lpszText = tooltipText_.data();
  SendMessageW(tooltip_, TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
  SendMessageW(tooltip_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
}

SIZE Win32FailureList::ContentSize(int dpi, const RECT& work) {
  const auto scaled = [dpi](int pixels) { return layout::ScaledToDpi(pixels, dpi); };
  const SIZE frame = FrameSize(dpi);
  // Nine tenths of the work area at most, so that the window is seen whole
  // beside its owner.
  const int widest = (work.right - work.left) * 9 / 10 - frame.cx;
  const int highest = (work.bottom - work.top) * 9 / 10 - frame.cy;
  const int chrome = ListChromeWidth() + 2 * scaled(kTextPaddingX) + 2 * scaled(kMargin);
  const MeasuringDc measuring(font_);
  int longest = 0;
  for (const std::wstring& line : lines_) {
    longest = std::max(longest, TextWidthIn(measuring.dc(), line));
  }
  const int width =
      std::max(std::min(longest + chrome, widest), std::min(scaled(kMinClientWidth), widest));
  // Every item as high as its rows at that width.
  const int textWidth = width - chrome;
  const auto fitting = [&](std::wstring_view text, int room) {
    return FittingIn(measuring.dc(), text, room);
  };
  int items = 0;
  for (const std::wstring& line : lines_) {
    const auto rows = static_cast<int>(RowStarts(line, textWidth, scaled(kIndent), fitting).size());
    items += std::min(rows * rowHeight_ + 2 * scaled(kTextPaddingY), kMostItemHeight);
    if (items > highest) break;
  }
  const int height = items + 2 * GetSystemMetrics(SM_CYEDGE) + 3 * scaled(kMargin) +
                     scaled(kButtonHeight);
  return {width, std::max(std::min(height, highest), std::min(scaled(kMinClientHeight), highest))};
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
  dpi_ = WindowDpi(owner_);
  UseFontForDpi(dpi_);
  // Centred on the job window, moved in where that would leave the work area.
  const RECT work = WorkAreaOf(owner_);
  const SIZE client = ContentSize(dpi_, work);
  RECT outer{0, 0, client.cx, client.cy};
  AdjustWindowRectForDpi(outer, kListStyle, dpi_);
  const int width = outer.right - outer.left;
  const int height = outer.bottom - outer.top;
  RECT owner;
  GetWindowRect(owner_, &owner);
  const int left = std::max<int>(
      work.left, std::min<int>((owner.left + owner.right - width) / 2, work.right - width));
  const int top = std::max<int>(
      work.top, std::min<int>((owner.top + owner.bottom - height) / 2, work.bottom - height));
  if (!CreateWindowExW(0, kListClass, kListTitle, kListStyle, left, top, width, height, owner_,
                       nullptr, instance, this)) {
    return;
  }
  // The scroll bar is always there, so the list's text width never changes
  // with its length, and a user sees at once that it scrolls.
  list_ = CreateWindowExW(WS_EX_CLIENTEDGE, WC_LISTBOXW, nullptr,
                          WS_CHILD | WS_VISIBLE | WS_VSCROLL | WS_TABSTOP | LBS_OWNERDRAWVARIABLE |
                              LBS_HASSTRINGS | LBS_NOINTEGRALHEIGHT | LBS_DISABLENOSCROLL |
                              LBS_EXTENDEDSEL,
                          0, 0, 0, 0, window_, nullptr, instance, nullptr);
  copyButton_ = CreateWindowExW(0, WC_BUTTONW, L"Copy all",
                                WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 0, 0, 0, 0,
                                window_, reinterpret_cast<HMENU>(INT_PTR{kCopyAllId}), instance,
                                nullptr);
  closeButton_ = CreateWindowExW(0, WC_BUTTONW, L"Close",
                                 WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 0, 0, 0, 0,
                                 window_, reinterpret_cast<HMENU>(INT_PTR{kCloseId}), instance,
                                 nullptr);
  for (const HWND control : {list_, copyButton_, closeButton_}) UseFont(control, font_);
  SetWindowSubclass(list_, &ListKeys, 1, reinterpret_cast<DWORD_PTR>(this));
  LayOut();
  // Each item is measured as it is added, from the rows worked out for the
  // list's width.
  Rewrap();
  SendMessageW(list_, LB_INITSTORAGE, lines_.size(), 0);
  for (const std::wstring& line : lines_) {
    SendMessageW(list_, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(line.c_str()));
  }
  ShowWindow(window_, SW_SHOWNORMAL);
  SetFocus(list_);
}

void Win32FailureList::UseFontForDpi(int dpi) {
  const HFONT font = CreateControlFont(dpi);
  for (const HWND control : {list_, copyButton_, closeButton_}) {
    if (control) UseFont(control, font);
  }
  if (font_) DeleteObject(font_);
  font_ = font;
  const MeasuringDc measuring(font_);
  TEXTMETRICW metrics{};
  GetTextMetricsW(measuring.dc(), &metrics);
  rowHeight_ = metrics.tmHeight;
}

void Win32FailureList::LayOut() {
  if (!list_) return;
  const auto scaled = [this](int pixels) { return layout::ScaledToDpi(pixels, dpi_); };
  RECT client;
  GetClientRect(window_, &client);
  const int margin = scaled(kMargin);
  const int buttonWidth = scaled(kButtonWidth);
  const int buttonHeight = scaled(kButtonHeight);
  const int buttonTop = client.bottom - margin - buttonHeight;
  const int closeLeft = client.right - margin - buttonWidth;
  MoveWindow(closeButton_, closeLeft, buttonTop, buttonWidth, buttonHeight, TRUE);
  MoveWindow(copyButton_, closeLeft - scaled(kButtonGap) - buttonWidth, buttonTop, buttonWidth,
             buttonHeight, TRUE);
  RECT before;
  GetClientRect(list_, &before);
  MoveWindow(list_, margin, margin, std::max<int>(0, client.right - 2 * margin),
             std::max<int>(0, buttonTop - 2 * margin), TRUE);
  RECT after;
  GetClientRect(list_, &after);
  if (after.right != before.right) Rewrap();
}

void Win32FailureList::Rewrap() {
  const auto scaled = [this](int pixels) { return layout::ScaledToDpi(pixels, dpi_); };
  RECT listClient;
  GetClientRect(list_, &listClient);
  const int textWidth = std::max<int>(listClient.right - 2 * scaled(kTextPaddingX), scaled(40));
  const int indent = scaled(kIndent);
  const int padding = 2 * scaled(kTextPaddingY);
  const int mostRows = std::max(1, (kMostItemHeight - padding) / std::max(rowHeight_, 1));
  const MeasuringDc measuring(font_);
  const auto fitting = [&](std::wstring_view text, int room) {
    return FittingIn(measuring.dc(), text, room);
  };
  const TextWidth utf8Width = [&](std::string_view text) {
    return TextWidthIn(measuring.dc(), NativeFromUtf8(std::string(text)));
  };
  shown_.clear();
  shown_.reserve(lines_.size());
  for (const std::wstring& line : lines_) {
    ShownLine shown{line, RowStarts(line, textWidth, indent, fitting)};
    // Too long even for the highest item: its middle goes, the start of the
    // path and its end, the name and the reason, stay. Only the list's item
    // is cut; what is copied is the line.
    for (int room = mostRows * (textWidth - indent);
         static_cast<int>(shown.rowStarts.size()) > mostRows && room > 0; room = room * 3 / 4) {
      shown.text = NativeFromUtf8(CutInMiddle(DisplayUtf8(line), room, utf8Width));
      shown.rowStarts = RowStarts(shown.text, textWidth, indent, fitting);
    }
    shown_.push_back(std::move(shown));
  }
  const auto count = static_cast<int>(SendMessageW(list_, LB_GETCOUNT, 0, 0));
  for (int i = 0; i < count && i < static_cast<int>(shown_.size()); ++i) {
    SendMessageW(list_, LB_SETITEMHEIGHT, static_cast<WPARAM>(i),
                 ItemHeight(shown_[static_cast<std::size_t>(i)]));
  }
  InvalidateRect(list_, nullptr, TRUE);
}

int Win32FailureList::ItemHeight(const ShownLine& shown) const {
  const auto rows = static_cast<int>(shown.rowStarts.size());
  return std::min(rows * rowHeight_ + 2 * layout::ScaledToDpi(kTextPaddingY, dpi_),
                  kMostItemHeight);
}

void Win32FailureList::DrawItem(const DRAWITEMSTRUCT& item) {
  if (item.itemID >= shown_.size()) return;  // an empty list's focus
  const ShownLine& shown = shown_[item.itemID];
  const HDC dc = item.hDC;
  const bool selected = (item.itemState & ODS_SELECTED) != 0;
  FillRect(dc, &item.rcItem, GetSysColorBrush(selected ? COLOR_HIGHLIGHT : COLOR_WINDOW));
  // A hairline between two failures, so that the rows of one read together.
  RECT rule = item.rcItem;
  rule.top = rule.bottom - 1;
  FillRect(dc, &rule, GetSysColorBrush(COLOR_BTNFACE));
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, GetSysColor(selected ? COLOR_HIGHLIGHTTEXT : COLOR_WINDOWTEXT));
  const HGDIOBJ previous = SelectObject(dc, font_);
  const int left = item.rcItem.left + layout::ScaledToDpi(kTextPaddingX, dpi_);
  const int indent = layout::ScaledToDpi(kIndent, dpi_);
  int top = item.rcItem.top + layout::ScaledToDpi(kTextPaddingY, dpi_);
  for (std::size_t row = 0; row < shown.rowStarts.size(); ++row) {
    const std::size_t start = shown.rowStarts[row];
    const std::size_t end =
        row + 1 < shown.rowStarts.size() ? shown.rowStarts[row + 1] : shown.text.size();
    ExtTextOutW(dc, left + (row > 0 ? indent : 0), top, ETO_CLIPPED, &item.rcItem,
                shown.text.data() + start, static_cast<UINT>(end - start), nullptr);
    top += rowHeight_;
  }
  SelectObject(dc, previous);
  if (item.itemState & ODS_FOCUS) DrawFocusRect(dc, &item.rcItem);
}

std::wstring Win32FailureList::SelectedText() const {
  const auto selected = static_cast<int>(SendMessageW(list_, LB_GETSELCOUNT, 0, 0));
  if (selected <= 0) return ListText(lines_);
  std::vector<int> items(static_cast<std::size_t>(selected));
  SendMessageW(list_, LB_GETSELITEMS, static_cast<WPARAM>(selected),
               reinterpret_cast<LPARAM>(items.data()));
  std::vector<std::wstring> lines;
  for (const int item : items) {
    if (item >= 0 && static_cast<std::size_t>(item) < lines_.size()) {
      lines.push_back(lines_[static_cast<std::size_t>(item)]);
    }
  }
  return ListText(lines);
}

void Win32FailureList::CopyToClipboard(const std::wstring& text) {
  if (!OpenClipboard(window_)) return;
  EmptyClipboard();
  const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  if (const HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes)) {
    if (void* target = GlobalLock(memory)) {
      CopyMemory(target, text.c_str(), bytes);
      GlobalUnlock(memory);
      // The clipboard owns the memory once it takes it.
      if (!SetClipboardData(CF_UNICODETEXT, memory)) GlobalFree(memory);
    } else {
      GlobalFree(memory);
    }
  }
  CloseClipboard();
}

// The list's keys: Ctrl+A selects every failure, Ctrl+C (and Ctrl+Insert)
// copies the selected ones, or all when none is, as an edit control would.
LRESULT CALLBACK ListKeys(HWND list, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR id,
                          DWORD_PTR object) {
  auto* failureList = reinterpret_cast<Win32FailureList*>(object);
  switch (message) {
    case WM_KEYDOWN:
      if (GetKeyState(VK_CONTROL) < 0) {
        if (wParam == 'A') {
          SendMessageW(list, LB_SETSEL, TRUE, -1);
          return 0;
        }
        if (wParam == 'C' || wParam == VK_INSERT) {
          SendMessageW(list, WM_COPY, 0, 0);
          return 0;
        }
      }
      break;
    case WM_COPY:
      failureList->CopyToClipboard(failureList->SelectedText());
      return 0;
    case WM_NCDESTROY:
      RemoveWindowSubclass(list, &ListKeys, id);
      break;
    default:
      break;
  }
  return DefSubclassProc(list, message, wParam, lParam);
}

LRESULT Win32FailureList::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_SIZE:
      LayOut();
      return 0;
    case WM_GETMINMAXINFO: {
      // Room for the two buttons and a few rows of the list.
      const SIZE frame = FrameSize(dpi_);
      auto* limits = reinterpret_cast<MINMAXINFO*>(lParam);
      limits->ptMinTrackSize = {layout::ScaledToDpi(kMinClientWidth * 2 / 3, dpi_) + frame.cx,
                                layout::ScaledToDpi(kMinClientHeight * 2 / 3, dpi_) + frame.cy};
      return 0;
    }
    case WM_MEASUREITEM: {
      auto* item = reinterpret_cast<MEASUREITEMSTRUCT*>(lParam);
      if (item->CtlType == ODT_LISTBOX && item->itemID < shown_.size()) {
        item->itemHeight = static_cast<UINT>(ItemHeight(shown_[item->itemID]));
      }
      return TRUE;
    }
    case WM_DRAWITEM: {
      const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
      if (item->CtlType == ODT_LISTBOX) DrawItem(*item);
      return TRUE;
    }
    case WM_COMMAND:
      if (LOWORD(wParam) == kCopyAllId && HIWORD(wParam) == BN_CLICKED) {
        CopyToClipboard(ListText(lines_));
      } else if (LOWORD(wParam) == kCloseId) {
        DestroyWindow(window_);
      }
      return 0;
    case WM_DPICHANGED: {
      dpi_ = HIWORD(wParam);
      UseFontForDpi(dpi_);
      const auto* suggested = reinterpret_cast<const RECT*>(lParam);
      SetWindowPos(window_, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      LayOut();
      Rewrap();
      return 0;
    }
    case WM_SETFOCUS:
      if (list_) SetFocus(list_);
      return 0;
    case WM_DESTROY:
      window_ = nullptr;
      list_ = nullptr;
      copyButton_ = nullptr;
      closeButton_ = nullptr;
      return 0;
    default:
      return DefWindowProcW(window_, message, wParam, lParam);
  }
}
