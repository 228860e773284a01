#include "window/win32/job_window.h"

#include <algorithm>

#include "platform/native_text.h"
#include "window/middle_cut.h"
#include "window/win32/controls.h"
#include "window/win32/dpi.h"
#include "window/win32/resources.h"
#include "window/window_layout.h"

namespace {

namespace layout = window_layout;

constexpr wchar_t kWindowClass[] = L"TervikJobWindow";
constexpr DWORD kWindowStyle =
    WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_CLIPCHILDREN;

// Control identifiers; 1 and 2 are left alone because the dialog manager sends
// them for Enter and Escape.
enum ControlId {
  kAbortButtonId = 101,
  kOverallBarId,
  kSurveyStripId,
  kOkButtonId,
  kMessageStripId,
  kCurrentEntryStripId,
  kCopyCountsStripId,
  kDestinationStripId,
  kFileBarId,
};

constexpr ULONGLONG kEventIntervalMs = layout::kEventIntervalMs;
constexpr ULONGLONG kRepaintIntervalMs = layout::kRepaintIntervalMs;

bool RegisterWindowClass(HINSTANCE instance, WNDPROC procedure) {
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof(windowClass);
  windowClass.style = CS_HREDRAW | CS_VREDRAW;
  windowClass.lpfnWndProc = procedure;
  windowClass.hInstance = instance;
  windowClass.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(IDI_TERVIK));
  windowClass.hIconSm = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(IDI_TERVIK),
                                                      IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                                      GetSystemMetrics(SM_CYSMICON), 0));
  windowClass.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // the arrow
  windowClass.hbrBackground = GetSysColorBrush(COLOR_INACTIVECAPTIONTEXT);
  windowClass.lpszClassName = kWindowClass;
  return RegisterClassExW(&windowClass) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

}  // namespace

Win32JobWindow::Win32JobWindow(HINSTANCE instance)
    : instance_(instance), okButtonLeft_(layout::kOkButton.left) {}

Win32JobWindow::~Win32JobWindow() {
  if (window_) {
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
  }
  if (abortGlyphs_) ImageList_Destroy(abortGlyphs_);
  if (okGlyphs_) ImageList_Destroy(okGlyphs_);
  if (font_) DeleteObject(font_);
}

bool Win32JobWindow::Create(HWND owner) {
  owner_ = owner;
  if (!RegisterWindowClass(instance_, &RouteToObject<Win32JobWindow>)) return false;
  LoadArt();
  window_ = CreateWindowExW(0, kWindowClass, NativeFromUtf8(layout::kCaptionAsBuilt).c_str(),
                            kWindowStyle, layout::kInitialLeft, layout::kInitialTop,
                            layout::kOuterWidth, layout::kOuterHeight, owner_, nullptr, instance_,
                            this);
  if (!window_) return false;
  // The scale is known once the window is on a monitor.
  dpi_ = WindowDpi(window_);
  RECT outer{0, 0, layout::ScaledToDpi(layout::kClientWidth, dpi_),
             layout::ScaledToDpi(layout::kClientHeight, dpi_)};
  AdjustWindowRectForDpi(outer, kWindowStyle, dpi_);
  SetWindowPos(window_, nullptr, 0, 0, outer.right - outer.left, outer.bottom - outer.top,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  CreateControls();
  UseDpi(dpi_);
  LayOut();
  return true;
}

void Win32JobWindow::LoadArt() { background.LoadResource(instance_, IDR_BACKGROUND); }

void Win32JobWindow::LoadGlyphs(int dpi) {
  // The largest drawn size that is not larger than the scale asks for: drawn
  // glyphs stay sharp, and a glyph never outgrows its button.
  struct GlyphSet {
    int size;
    int ids[4];
  };
  static constexpr GlyphSet kSets[] = {
      {36, {IDR_GLYPH_ABORT_36, IDR_GLYPH_ABORT_DISABLED_36, IDR_GLYPH_OK_36,
            IDR_GLYPH_OK_DISABLED_36}},
      {27, {IDR_GLYPH_ABORT_27, IDR_GLYPH_ABORT_DISABLED_27, IDR_GLYPH_OK_27,
            IDR_GLYPH_OK_DISABLED_27}},
      {layout::kGlyphSize,
       {IDR_GLYPH_ABORT, IDR_GLYPH_ABORT_DISABLED, IDR_GLYPH_OK, IDR_GLYPH_OK_DISABLED}},
  };
  const int wanted = layout::ScaledToDpi(layout::kGlyphSize, dpi);
  const GlyphSet* chosen = &kSets[2];
  for (const GlyphSet& set : kSets) {
    if (set.size <= wanted) {
      chosen = &set;
      break;
    }
  }
  for (int i = 0; i < 4; ++i) glyphs_[i].LoadResource(instance_, chosen->ids[i]);
  // A button keeps its list until it is handed another.
  const HIMAGELIST oldAbort = abortGlyphs_;
  const HIMAGELIST oldOk = okGlyphs_;
  abortGlyphs_ = GlyphImageList(glyphs_[0], glyphs_[1]);
  okGlyphs_ = GlyphImageList(glyphs_[2], glyphs_[3]);
  SetButtonGlyphs(abortButton, abortGlyphs_, dpi);
  SetButtonGlyphs(okButton, okGlyphs_, dpi);
  if (oldAbort) ImageList_Destroy(oldAbort);
  if (oldOk) ImageList_Destroy(oldOk);
}

void Win32JobWindow::UseDpi(int dpi) {
  dpi_ = dpi;
  const HFONT oldFont = font_;
  font_ = CreateControlFont(dpi);
  for (const HWND control : {abortButton, surveyStrip, okButton, messageStrip, currentEntryStrip,
                             copyCountsStrip, destinationStrip}) {
    UseFont(control, font_);
  }
  if (oldFont) DeleteObject(oldFont);
  SetFivePanels(surveyStrip, dpi);
  SetFivePanels(copyCountsStrip, dpi);
  LoadGlyphs(dpi);
}

void Win32JobWindow::CreateControls() {
  abortButton = CreateGlyphButton(window_, kAbortButtonId, L"Abort", font_);
  overallBar = CreateProgressBar(window_, kOverallBarId);
  surveyStrip = CreateStatusBar(window_, kSurveyStripId, font_);
  okButton = CreateGlyphButton(window_, kOkButtonId, L"OK", font_);
  messageStrip = CreateBottomStatusBar(window_, kMessageStripId, font_);
  SetSingleText(messageStrip);
  currentEntryStrip = CreateStatusBar(window_, kCurrentEntryStripId, font_);
  SetSingleText(currentEntryStrip);
  copyCountsStrip = CreateStatusBar(window_, kCopyCountsStripId, font_);
  destinationStrip = CreateStatusBar(window_, kDestinationStripId, font_);
  SetSingleText(destinationStrip);
  fileBar = CreateProgressBar(window_, kFileBarId);
  ShowWindow(fileBar, SW_HIDE);
  pathStrips_[0] = {currentEntryStrip, {}, false};
  pathStrips_[1] = {destinationStrip, {}, false};
  // A control made later lies over an earlier one where they overlap.
  for (const HWND control : {abortButton, overallBar, surveyStrip, okButton, messageStrip,
                             currentEntryStrip, copyCountsStrip, destinationStrip, fileBar}) {
    SetWindowPos(control, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  }
}

void Win32JobWindow::LayOut() {
  if (!messageStrip) return;
  RECT client;
  GetClientRect(window_, &client);
  const int width = client.right;
  const int height = client.bottom;
  PlaceBottomStrip(messageStrip, width, height, dpi_);
  PlaceControl(abortButton, layout::kAbortButton, width, height, dpi_);
  PlaceControl(overallBar, layout::kOverallBar, width, height, dpi_);
  PlaceControl(surveyStrip, layout::kSurveyStrip, width, height, dpi_);
  layout::Place okPlace = layout::kOkButton;
  okPlace.left = okButtonLeft_;
  PlaceControl(okButton, okPlace, width, height, dpi_);
  PlaceControl(currentEntryStrip, layout::kCurrentEntryStrip, width, height, dpi_);
  PlaceControl(copyCountsStrip, layout::kCopyCountsStrip, width, height, dpi_);
  PlaceControl(destinationStrip, layout::kDestinationStrip, width, height, dpi_);
  PlaceControl(fileBar, layout::kFileBar, width, height, dpi_);
  // Another width or font lets more or less of each path show.
  FitPathStrips(true);
  slots_.Flush();
}

void Win32JobWindow::FitPathStrips(bool all) {
  for (PathStrip& path : pathStrips_) {
    if (!path.strip || !(path.changed || all)) continue;
    path.changed = false;
    // The text's room: the strip less its borders and the inset the control
    // draws its text with.
    RECT client;
    GetClientRect(path.strip, &client);
    int borders[3] = {};
    SendMessageW(path.strip, SB_GETBORDERS, 0, reinterpret_cast<LPARAM>(borders));
    const int room = client.right - 2 * borders[0] - layout::ScaledToDpi(8, dpi_);
    const HDC dc = GetDC(path.strip);
    const HGDIOBJ previous = SelectObject(dc, font_);
    const TextWidth widthOf = [dc](std::string_view text) {
      const std::wstring native = NativeFromUtf8(std::string(text));
      SIZE size{};
      GetTextExtentPoint32W(dc, native.c_str(), static_cast<int>(native.size()), &size);
      return static_cast<int>(size.cx);
    };
    slots_.SetText(path.strip, SB_SIMPLEID, NativeFromUtf8(CutInMiddle(path.whole, room, widthOf)));
    SelectObject(dc, previous);
    ReleaseDC(path.strip, dc);
  }
}

void Win32JobWindow::PaintBackground(HDC dc) {
  RECT client;
  GetClientRect(window_, &client);
  RECT picture = client;
  if (messageStrip) {
    RECT strip;
    GetWindowRect(messageStrip, &strip);
    picture.bottom = std::max<LONG>(0, client.bottom - (strip.bottom - strip.top));
  }
  if (background.bitmap()) {
    background.DrawStretched(dc, picture);
  } else {
    FillRect(dc, &picture, GetSysColorBrush(COLOR_INACTIVECAPTIONTEXT));
  }
}

void Win32JobWindow::CentreOnNearestMonitor() {
  MONITORINFO monitor{};
  monitor.cbSize = sizeof(monitor);
  if (!GetMonitorInfoW(MonitorFromWindow(window_, MONITOR_DEFAULTTONEAREST), &monitor)) return;
  const RECT& work = monitor.rcWork;
  RECT frame;
  GetWindowRect(window_, &frame);
  const int width = frame.right - frame.left;
  const int height = frame.bottom - frame.top;
  const int left = std::max<int>(work.left, work.left + (work.right - work.left - width) / 2);
  const int top = std::max<int>(work.top, work.top + (work.bottom - work.top - height) / 2);
  SetWindowPos(window_, nullptr, left, top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void Win32JobWindow::Prepare() {
  SetWindowTextW(window_, NativeFromUtf8(layout::kCaption).c_str());
  SetWindowPos(window_, nullptr, layout::kInitialLeft, layout::kInitialTop,
               layout::ScaledToDpi(layout::kOuterWidth, dpi_),
               layout::ScaledToDpi(layout::kOuterHeight, dpi_), SWP_NOZORDER | SWP_NOACTIVATE);
  abortRequested_ = false;
  jobRunning_ = true;
}

void Win32JobWindow::ShowOutcome(bool hadErrors) {
  jobRunning_ = false;
  hadErrors_ = hadErrors;
  FitPathStrips(false);
  slots_.Flush();
  if (!hadErrors) {
    // A clean run ends the program as soon as the event loop starts.
    PostQuitMessage(0);
    return;
  }
  // Closed while the job ran: the outcome still needs to be seen and confirmed.
  if (!IsWindowVisible(window_)) ShowWindow(window_, SW_SHOW);
  PaintNow();
}

int Win32JobWindow::RunEventLoop() {
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    // The failure list's window takes Tab, Enter and Escape as a dialog does.
    const HWND list = failureList_.window();
    if (!IsDialogMessageW(window_, &message) && !(list && IsDialogMessageW(list, &message))) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  return hadErrors_ ? 1 : 0;
}

int Win32JobWindow::FinishAndWait(bool hadErrors) {
  ShowOutcome(hadErrors);
  return RunEventLoop();
}

void Win32JobWindow::OnClose() {
  // While the job runs the window is not yet the one whose closing ends the
  // program: it only disappears, and the job goes on.
  if (jobRunning_) {
    ShowWindow(window_, SW_HIDE);
  } else {
    DestroyWindow(window_);
  }
}

void Win32JobWindow::OnCommand(int id, int notification) {
  if (notification != BN_CLICKED) return;
  // Abort is noticed by the job at its next look at the window.
  if (id == kAbortButtonId) abortRequested_ = true;
  if (id == kOkButtonId) DestroyWindow(window_);
}

LRESULT Win32JobWindow::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_ERASEBKGND:
      PaintBackground(reinterpret_cast<HDC>(wParam));
      return 1;
    case WM_PRINTCLIENT:
      PaintBackground(reinterpret_cast<HDC>(wParam));
      return 0;
    case WM_SIZE:
      LayOut();
      return 0;
    case WM_GETMINMAXINFO: {
      auto* limits = reinterpret_cast<MINMAXINFO*>(lParam);
      limits->ptMinTrackSize = {layout::ScaledToDpi(layout::kOuterWidth, dpi_),
                                layout::ScaledToDpi(layout::kOuterHeight, dpi_)};
      return 0;
    }
    case WM_DPICHANGED: {
      // Moved to a monitor of another scale, or the scale was changed: every
      // place, size and font again, in the rectangle the system suggests.
      UseDpi(HIWORD(wParam));
      const auto* suggested = reinterpret_cast<const RECT*>(lParam);
      SetWindowPos(window_, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      LayOut();
      RedrawWindow(window_, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
      return 0;
    }
    case WM_NOTIFY: {
      // A double-click on the message strip opens the whole failure list.
      const auto* notice = reinterpret_cast<const NMHDR*>(lParam);
      if (notice->code == NM_DBLCLK && failureList_.IsListStrip(notice->hwndFrom)) {
        failureList_.Open();
      }
      return 0;
    }
    case DM_GETDEFID: {
      // Enter presses the button that has the focus.
      const HWND focus = GetFocus();
      if (focus == abortButton || focus == okButton) {
        return MAKELRESULT(GetDlgCtrlID(focus), DC_HASDEFID);
      }
      return 0;
    }
    case WM_ACTIVATE:
    case WM_SETFOCUS:
      // Back to the button, as a dialog does; the window itself takes no keys.
      if ((message == WM_SETFOCUS || LOWORD(wParam) != WA_INACTIVE) && focusButton_ &&
          IsWindowVisible(focusButton_)) {
        SetFocus(focusButton_);
        return 0;
      }
      return DefWindowProcW(window_, message, wParam, lParam);
    case WM_COMMAND:
      OnCommand(LOWORD(wParam), HIWORD(wParam));
      return 0;
    case WM_SYSCOMMAND:
      // Minimised as the application: its window hides this one with its own
      // task-bar button, and restoring that button brings this one back.
      if ((wParam & 0xFFF0) == SC_MINIMIZE && owner_) {
        ShowWindow(owner_, SW_MINIMIZE);
        return 0;
      }
      return DefWindowProcW(window_, message, wParam, lParam);
    case WM_CLOSE:
      OnClose();
      return 0;
    case WM_DESTROY:
      window_ = nullptr;
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window_, message, wParam, lParam);
  }
}

HWND Win32JobWindow::BarOf(JobBar bar) const {
  return bar == JobBar::kOverall ? overallBar : fileBar;
}

HWND Win32JobWindow::StripOf(TextStrip strip) const {
  switch (strip) {
    case TextStrip::kCurrentEntry:
      return currentEntryStrip;
    case TextStrip::kDestinationDirectory:
      return destinationStrip;
    default:
      return messageStrip;
  }
}

void Win32JobWindow::SetPanelText(PanelStrip strip, int panel, const std::string& text) {
  slots_.SetText(strip == PanelStrip::kSurvey ? surveyStrip : copyCountsStrip, panel,
                 NativeFromUtf8(text));
}

void Win32JobWindow::SetStripText(TextStrip strip, const std::string& text) {
  const HWND control = StripOf(strip);
  for (PathStrip& path : pathStrips_) {
    if (path.strip == control) {
      if (path.whole != text) {
        path.whole = text;
        path.changed = true;
      }
      return;
    }
  }
  slots_.SetText(control, SB_SIMPLEID, NativeFromUtf8(text));
}

void Win32JobWindow::SetBarMinimum(JobBar bar, std::int64_t value) {
  slots_.SetMinimum(BarOf(bar), value);
}

void Win32JobWindow::SetBarMaximum(JobBar bar, std::int64_t value) {
  slots_.SetMaximum(BarOf(bar), value);
}

void Win32JobWindow::SetBarPosition(JobBar bar, std::int64_t value) {
  slots_.SetPosition(BarOf(bar), value);
}

void Win32JobWindow::ShowFileBar() {
  if (!IsWindowVisible(fileBar)) ShowWindow(fileBar, SW_SHOWNA);
}

void Win32JobWindow::SetButtonVisible(JobButton button, bool visible) {
  const HWND control = button == JobButton::kAbort ? abortButton : okButton;
  ShowWindow(control, visible ? SW_SHOWNA : SW_HIDE);
  // Only one button is seen at a time, and it has the focus.
  if (visible) FocusButton(control);
}

void Win32JobWindow::ShowFailureList(const std::vector<std::string>& lines) {
  std::vector<std::wstring> nativeLines;
  nativeLines.reserve(lines.size());
  for (const std::string& line : lines) nativeLines.push_back(NativeFromUtf8(line));
  failureList_.Attach(window_, messageStrip, nativeLines);
}

void Win32JobWindow::FocusButton(HWND button) {
  focusButton_ = button;
  if (GetActiveWindow() == window_) SetFocus(button);
}

void Win32JobWindow::ShowAndRepaint() {
  // OK sits on Abort's place from now on: only one of the two is ever seen.
  if (okButtonLeft_ != layout::kAbortButton.left) {
    okButtonLeft_ = layout::kAbortButton.left;
    LayOut();
  }
  if (!shownBefore_) {
    CentreOnNearestMonitor();
    ShowWindow(window_, SW_SHOW);
    SetForegroundWindow(window_);
    FocusButton(abortButton);
    shownBefore_ = true;
  } else if (!IsWindowVisible(window_)) {
    ShowWindow(window_, SW_SHOW);
  }
  RedrawWindow(window_, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
  PaintNow();
}

void Win32JobWindow::PaintNow() {
  FitPathStrips(false);
  slots_.Flush();
  RedrawWindow(window_, nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
  lastPaintTick_ = GetTickCount64();
}

void Win32JobWindow::DispatchWaiting(UINT filter) {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE | filter)) {
    if (message.message == WM_QUIT) {
      // Kept for the event loop, which ends on it.
      PostQuitMessage(static_cast<int>(message.wParam));
      return;
    }
    if (!IsDialogMessageW(window_, &message)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
}

bool Win32JobWindow::ProcessEventsAndCheckAbort() {
  const ULONGLONG now = GetTickCount64();
  if (now - lastEventTick_ < kEventIntervalMs) return abortRequested_;
  lastEventTick_ = now;
  // Input, posted, sent and timer messages at once; painting only at its own pace,
  // because every counter update invalidates a status bar.
  DispatchWaiting(PM_QS_INPUT | PM_QS_POSTMESSAGE | PM_QS_SENDMESSAGE);
  if (window_ && now - lastPaintTick_ >= kRepaintIntervalMs) PaintNow();
  return abortRequested_;
}
