// The Win32 job window itself, run under Wine with a display: its make-up, the
// job's texts in its controls, resizing, closing while the job runs, and the
// two buttons pressed through the window's own message handling. The job runs
// against the fake file system and reaches the window through JobDisplay, as
// the app wires them.
#include <gtest/gtest.h>

// clang-format off
#include <windows.h>
#include <commctrl.h>
#include <objbase.h>
// clang-format on

#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>

#include "app/run_copy_job.h"
#include "app/usage.h"
#include "job/copy_job.h"
#include "platform/native_text.h"
#include "platform/win32/file_system.h"
#include "tests/fake_filesystem.h"
#include "tests/win32_temp_folder.h"
#include "window/job_display.h"
#include "window/win32/dpi.h"
#include "window/win32/job_window.h"
#include "window/window_layout.h"

namespace {

// The fake file system, with something done inside the job at its first listing,
// as a user would while the window shows the survey.
class InterruptingFileSystem : public FakeFileSystem {
 public:
  std::function<void()> atFirstListing;
  std::unique_ptr<DirectoryListing> ListEntries(const NativeString& pattern) override {
    if (atFirstListing) {
      atFirstListing();
      atFirstListing = nullptr;
      // The window looks at its queue at most every few milliseconds; this lets
      // the job's next look find what was just posted.
      Sleep(50);
    }
    return FakeFileSystem::ListEntries(pattern);
  }
};

RECT ClientRectOf(HWND control) {
  RECT rect;
  GetWindowRect(control, &rect);
  MapWindowPoints(nullptr, GetParent(control), reinterpret_cast<POINT*>(&rect), 2);
  return rect;
}

// Part 0 of a status bar in simple mode is its single text.
std::wstring PartText(HWND bar, int part) {
  const auto length = LOWORD(SendMessageW(bar, SB_GETTEXTLENGTHW, static_cast<WPARAM>(part), 0));
  std::wstring text(length + 1u, L'\0');
  SendMessageW(bar, SB_GETTEXTW, static_cast<WPARAM>(part), reinterpret_cast<LPARAM>(text.data()));
  text.resize(length);
  return text;
}

// The controls of the window, found as a user's tools would find them.
struct Controls {
  HWND abortButton = nullptr, okButton = nullptr, messageStrip = nullptr;
  std::vector<HWND> statusBars;    // the four free-standing ones, top to bottom
  std::vector<HWND> progressBars;  // the overall bar, the file bar

  explicit Controls(HWND window) {
    abortButton = FindWindowExW(window, nullptr, WC_BUTTONW, L"Abort");
    okButton = FindWindowExW(window, nullptr, WC_BUTTONW, L"OK");
    for (HWND child = GetWindow(window, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
      wchar_t name[64] = {};
      GetClassNameW(child, name, 64);
      if (std::wstring(name) == STATUSCLASSNAMEW) {
        if (GetWindowLongW(child, GWL_STYLE) & SBARS_SIZEGRIP) {
          messageStrip = child;
        } else {
          statusBars.push_back(child);
        }
      }
      if (std::wstring(name) == PROGRESS_CLASSW) progressBars.push_back(child);
    }
    const auto byTop = [](HWND a, HWND b) { return ClientRectOf(a).top < ClientRectOf(b).top; };
    std::sort(statusBars.begin(), statusBars.end(), byTop);
    std::sort(progressBars.begin(), progressBars.end(), byTop);
  }
};

class Win32WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_BAR_CLASSES | ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&controls);
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    fs.AddDirectory(P("src"));
    fs.AddDirectory(P("src/sub"));
    fs.AddFile(P("src/sub/a"), 5000, 0x50000000);
    fs.AddFile(P("src/b"), 3000, 0x50000000);
  }
  void TearDown() override {
    job.reset();
    display.reset();
    jobWindow.reset();
    CoUninitialize();
  }

  // The window and the job for `arguments`, built; false when no window can be made.
  bool Build(std::vector<NativeString> arguments) {
    jobWindow = std::make_unique<Win32JobWindow>(GetModuleHandleW(nullptr));
    display = std::make_unique<JobDisplay>(*jobWindow, UsageLine());
    job = std::make_unique<CopyJob>(*display, fs, std::move(arguments));
    return jobWindow->Create();
  }

  // The run up to the event loop, as the app does it: the window gets ready, the
  // job runs in it, and the outcome is shown.
  void RunJob() {
    jobWindow->Prepare();
    job->Run();
    jobWindow->ShowOutcome(job->State().hadErrors);
  }

  InterruptingFileSystem fs;
  std::unique_ptr<Win32JobWindow> jobWindow;
  std::unique_ptr<JobDisplay> display;
  std::unique_ptr<CopyJob> job;
};

#define BUILD_OR_SKIP(arguments)                                                                  \
  if (!Build(arguments)) {                                                                        \
    GTEST_SKIP() << "no window can be made here (no display for Wine): error " << GetLastError(); \
  }

TEST_F(Win32WindowTest, CleanRunFillsTheSlotsAndEndsByItself) {
  BUILD_OR_SKIP((std::vector<NativeString>{P("src"), P("dst")}));
  RunJob();
  const HWND window = jobWindow->handle();
  wchar_t caption[128] = {};
  GetWindowTextW(window, caption, 128);
  EXPECT_STREQ(caption, L"tervik.2012: ostbrinko, 090417KT");
  RECT frame;
  GetWindowRect(window, &frame);
  EXPECT_EQ(frame.right - frame.left, 585);
  EXPECT_EQ(frame.bottom - frame.top, 240);
  EXPECT_FALSE(GetWindowLongW(window, GWL_STYLE) & WS_MAXIMIZEBOX);

  const Controls controls(window);
  ASSERT_EQ(controls.statusBars.size(), 4u);
  ASSERT_EQ(controls.progressBars.size(), 2u);
  ASSERT_TRUE(controls.messageStrip && controls.abortButton && controls.okButton);
  // The survey strip, then the copy-count strip below it.
  EXPECT_EQ(PartText(controls.statusBars[0], 0), L"1");
  EXPECT_EQ(PartText(controls.statusBars[0], 1), L"2");
  EXPECT_EQ(PartText(controls.statusBars[0], 2), L"6");  // whole KB: 4 + 2
  EXPECT_EQ(PartText(controls.statusBars[1], 1), L"2");
  EXPECT_EQ(PartText(controls.messageStrip, 0), L"ok: " + P("src") + L" " + P("dst"));
  EXPECT_TRUE(IsWindowVisible(controls.progressBars[1]));
  // OK took the Abort button's place and is the one shown.
  EXPECT_EQ(ClientRectOf(controls.okButton).left, 16);
  EXPECT_TRUE(IsWindowVisible(controls.okButton));
  EXPECT_FALSE(IsWindowVisible(controls.abortButton));
  EXPECT_EQ(jobWindow->RunEventLoop(), 0);
}

TEST_F(Win32WindowTest, RejectedRunWaitsForOkAndEndsWithStatusOne) {
  BUILD_OR_SKIP(std::vector<NativeString>{});
  RunJob();
  const Controls controls(jobWindow->handle());
  EXPECT_EQ(PartText(controls.messageStrip, 0), L"fel:  ");
  // How to start the program, in the current-entry strip, empty otherwise.
  EXPECT_EQ(PartText(controls.statusBars[3], 0), NativeFromUtf8(UsageLine()));
  EXPECT_TRUE(IsWindowVisible(controls.okButton));
  EXPECT_FALSE(IsWindowVisible(controls.abortButton));
  EXPECT_EQ(fs.beeps, std::vector<int>{440});
  PostMessageW(controls.okButton, BM_CLICK, 0, 0);
  EXPECT_EQ(jobWindow->RunEventLoop(), 1);
  EXPECT_FALSE(IsWindow(jobWindow->handle()));
}

TEST_F(Win32WindowTest, WideningStretchesTheBarsAndKeepsTheButtonsAtTheBottomLeft) {
  fs.At(P("src/b")).copyError = 5;  // an error keeps the window open
  BUILD_OR_SKIP((std::vector<NativeString>{P("src"), P("dst")}));
  RunJob();
  const HWND window = jobWindow->handle();
  const Controls controls(window);
  const RECT bar1 = ClientRectOf(controls.statusBars[0]);
  const RECT progress2 = ClientRectOf(controls.progressBars[1]);
  const RECT ok = ClientRectOf(controls.okButton);
  RECT frame;
  GetWindowRect(window, &frame);
  SetWindowPos(window, nullptr, 0, 0, frame.right - frame.left + 100, frame.bottom - frame.top + 50,
               SWP_NOMOVE | SWP_NOZORDER);
  EXPECT_EQ(ClientRectOf(controls.statusBars[0]).right, bar1.right + 100);
  EXPECT_EQ(ClientRectOf(controls.statusBars[0]).top, bar1.top);
  EXPECT_EQ(ClientRectOf(controls.progressBars[1]).right, progress2.right + 100);
  EXPECT_EQ(ClientRectOf(controls.progressBars[1]).top, progress2.top);
  EXPECT_EQ(ClientRectOf(controls.okButton).left, ok.left);
  EXPECT_EQ(ClientRectOf(controls.okButton).top, ok.top + 50);

  MINMAXINFO limits{};
  SendMessageW(window, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
  EXPECT_EQ(limits.ptMinTrackSize.x, 585);
  EXPECT_EQ(limits.ptMinTrackSize.y, 240);
  PostMessageW(controls.okButton, BM_CLICK, 0, 0);
  EXPECT_EQ(jobWindow->RunEventLoop(), 1);
}

// The make-up at `dpi`: every place, size and font of window_layout.h scaled,
// the widening and bottom-anchored controls measured from the client area's
// scaled design size, the glyphs drawn for the scale, and nothing outside the
// client area or under the message strip.
void ExpectMakeUpAt(HWND window, int dpi) {
  using window_layout::ScaledToDpi;
  const auto scaled = [dpi](int pixels) { return ScaledToDpi(pixels, dpi); };
  RECT client;
  GetClientRect(window, &client);
  const int extraWidth = client.right - scaled(window_layout::kClientWidth);
  const int extraHeight = client.bottom - scaled(window_layout::kClientHeight);
  const Controls controls(window);
  ASSERT_EQ(controls.statusBars.size(), 4u);
  const struct {
    HWND control;
    window_layout::Place place;
  } placed[] = {
      {controls.statusBars[0], window_layout::kSurveyStrip},
      {controls.statusBars[1], window_layout::kCopyCountsStrip},
      {controls.statusBars[2], window_layout::kDestinationStrip},
      {controls.statusBars[3], window_layout::kCurrentEntryStrip},
      {controls.progressBars[0], window_layout::kOverallBar},
      {controls.progressBars[1], window_layout::kFileBar},
      {controls.okButton, window_layout::kAbortButton},  // OK sits on Abort's place
  };
  const RECT message = ClientRectOf(controls.messageStrip);
  for (const auto& [control, place] : placed) {
    const RECT rect = ClientRectOf(control);
    SCOPED_TRACE(testing::Message() << "control at " << place.left << "," << place.top);
    EXPECT_EQ(rect.left, scaled(place.left));
    EXPECT_EQ(rect.top, scaled(place.top) + (place.movesDown ? extraHeight : 0));
    EXPECT_EQ(rect.right - rect.left, scaled(place.width) + (place.widens ? extraWidth : 0));
    EXPECT_EQ(rect.bottom - rect.top, scaled(place.height));
    EXPECT_LE(rect.right, client.right);
    EXPECT_LE(rect.bottom, message.top);
  }
  EXPECT_EQ(message.bottom, client.bottom);
  EXPECT_EQ(message.bottom - message.top, scaled(window_layout::kMessageStripHeight));
  EXPECT_EQ(message.right, client.right);
  // Every text fits its strip's height, the message strip's included.
  LOGFONTW font{};
  GetObjectW(reinterpret_cast<HFONT>(SendMessageW(controls.statusBars[0], WM_GETFONT, 0, 0)),
             sizeof(font), &font);
  EXPECT_EQ(font.lfHeight, -scaled(window_layout::kFontHeight));
  const HDC dc = GetDC(window);
  const HGDIOBJ previous =
      SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(controls.messageStrip, WM_GETFONT, 0, 0)));
  TEXTMETRICW metrics{};
  GetTextMetricsW(dc, &metrics);
  SelectObject(dc, previous);
  ReleaseDC(window, dc);
  EXPECT_LE(metrics.tmHeight, scaled(window_layout::kSurveyStrip.height));
  EXPECT_LE(metrics.tmHeight, message.bottom - message.top);
  int panelEdges[5] = {};
  SendMessageW(controls.statusBars[1], SB_GETPARTS, 5, reinterpret_cast<LPARAM>(panelEdges));
  EXPECT_EQ(panelEdges[0], scaled(window_layout::kPanelWidth));
  BUTTON_IMAGELIST glyphs{};
  SendMessageW(controls.okButton, BCM_GETIMAGELIST, 0, reinterpret_cast<LPARAM>(&glyphs));
  int glyphWidth = 0, glyphHeight = 0;
  ImageList_GetIconSize(glyphs.himl, &glyphWidth, &glyphHeight);
  EXPECT_EQ(glyphWidth, scaled(window_layout::kGlyphSize));
  MINMAXINFO limits{};
  SendMessageW(window, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
  EXPECT_EQ(limits.ptMinTrackSize.x, scaled(window_layout::kOuterWidth));
  EXPECT_EQ(limits.ptMinTrackSize.y, scaled(window_layout::kOuterHeight));
}

TEST_F(Win32WindowTest, MakeUpFollowsTheDisplayScale) {
  fs.At(P("src/b")).copyError = 5;  // an error keeps the window open
  BUILD_OR_SKIP((std::vector<NativeString>{P("src"), P("dst")}));
  RunJob();
  const HWND window = jobWindow->handle();
  // The scale the system gave the window when it was made: the Windows tests
  // run this case once for each LogPixels setting (tests/wine_dpi_test.sh).
  if (const char* expected = std::getenv("TERVIK_EXPECTED_DPI")) {
    EXPECT_EQ(WindowDpi(window), std::atoi(expected));
    SCOPED_TRACE(testing::Message() << "made at " << expected << " dpi");
    ExpectMakeUpAt(window, std::atoi(expected));
  }
  // Moved to a monitor of each scale: laid out again in the suggested rectangle.
  for (const int dpi : {144, 192, 96}) {
    SCOPED_TRACE(testing::Message() << "moved to " << dpi << " dpi");
    RECT frame;
    GetWindowRect(window, &frame);
    RECT suggested{frame.left, frame.top,
                   frame.left + window_layout::ScaledToDpi(window_layout::kOuterWidth, dpi),
                   frame.top + window_layout::ScaledToDpi(window_layout::kOuterHeight, dpi)};
    SendMessageW(window, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&suggested));
    GetWindowRect(window, &frame);
    EXPECT_EQ(frame.right - frame.left, suggested.right - suggested.left);
    EXPECT_EQ(frame.bottom - frame.top, suggested.bottom - suggested.top);
    ExpectMakeUpAt(window, dpi);
  }
  PostMessageW(Controls(window).okButton, BM_CLICK, 0, 0);
  EXPECT_EQ(jobWindow->RunEventLoop(), 1);
}

TEST(Win32FailureListText, TooltipHoldsTheFirstLinesAndCountsTheRest) {
  const std::wstring hint = L"Double-click to read and copy the whole list.";
  // Rows of ten pixels, one a line: a room of 55 pixels holds three lines
  // beside the count and the hint.
  const Win32FailureList::TextHeight tenPixelRows = [](const std::wstring& text) {
    int rows = 1;
    for (const wchar_t c : text) rows += c == L'\n';
    return rows * 10;
  };
  const struct {
    std::size_t lines;
    std::size_t lineLength;
    int roomHeight;  // 0: no room given
    std::size_t shown;
  } cases[] = {{3, 20, 0, 3},    {15, 20, 0, 15},   {16, 20, 0, 15}, {200, 20, 0, 15},
               {200, 300, 0, 3}, {200, 20, 55, 3},  {5, 20, 55, 3},  {4, 20, 55, 4},
               {200, 20, 15, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lines << " lines of " << c.lineLength << " in "
                                    << c.roomHeight << " px");
    std::vector<std::wstring> lines;
    for (std::size_t i = 0; i < c.lines; ++i) {
      lines.push_back(L"fel: " + std::wstring(c.lineLength - 9, L'x') + std::to_wstring(1000 + i));
    }
    const std::wstring tip = c.roomHeight == 0
                                 ? Win32FailureList::TooltipText(lines)
                                 : Win32FailureList::TooltipText(lines, tenPixelRows, c.roomHeight);
    std::wstring expected;
    for (std::size_t i = 0; i < c.shown; ++i) expected += lines[i] + L"\r\n";
    if (c.shown < c.lines) expected += L"... " + std::to_wstring(c.lines) + L" failures in all.\r\n";
    EXPECT_EQ(tip, expected + hint);
    EXPECT_LE(tip.size(), Win32FailureList::kTooltipCharacters);
    EXPECT_EQ(Win32FailureList::ListText(lines).size(), c.lines * (c.lineLength + 2));
  }
}

TEST(Win32FailureListText, RowsEndAfterSeparatorsAndHoldTheWholeLine) {
  // Every character one pixel wide, but for the two halves of a character
  // beyond the basic plane, which only fit together.
  const Win32FailureList::FittingCount onePixel = [](std::wstring_view text, int width) {
    std::size_t fit = std::min<std::size_t>(text.size(), static_cast<std::size_t>(width));
    return fit;
  };
  const std::wstring emoji = L"\xD83D\xDCC1";  // U+1F4C1, two code units
  const struct {
    std::wstring line;
    int width, indent;
    std::vector<std::wstring> rows;
  } cases[] = {
      {L"fel: C:\\dst\\a", 20, 4, {L"fel: C:\\dst\\a"}},
      // After the last separator of the row's second half; rows after the first narrower.
      {L"fel: C:\\dst\\Documents\\spool\\pipe Access is denied.", 20, 4,
       {L"fel: C:\\dst\\", L"Documents\\spool\\", L"pipe Access is ", L"denied."}},
      // No separator in the second half: cut where the width ends.
      {L"fel: abcdefghijklmnopqrstuvwxyz", 10, 0, {L"fel: abcde", L"fghijklmno", L"pqrstuvwxy",
                                                    L"z"}},
      // The two halves of one character stay together.
      {L"abcdefghi" + emoji + L"jk", 10, 0, {L"abcdefghi", emoji + L"jk"}},
      // A row too narrow for anything still takes one character.
      {L"abc", 0, 0, {L"a", L"b", L"c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "width " << c.width);
    const std::vector<std::size_t> starts =
        Win32FailureList::RowStarts(c.line, c.width, c.indent, onePixel);
    std::vector<std::wstring> rows;
    for (std::size_t i = 0; i < starts.size(); ++i) {
      const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : c.line.size();
      rows.push_back(c.line.substr(starts[i], end - starts[i]));
    }
    EXPECT_EQ(rows, c.rows);
  }
}

// A top-level window of this process: the window tests run side by side on
// one display, each its own process.
HWND OwnTopLevelWindow(const wchar_t* className, const wchar_t* title) {
  for (HWND window = nullptr; (window = FindWindowExW(nullptr, window, className, title));) {
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    if (process == GetCurrentProcessId()) return window;
  }
  return nullptr;
}

// The pointer and the clipboard are the display's, shared by every test
// process: one test at a time moves the one and fills the other.
class DisplayTurn {
 public:
  DisplayTurn() : mutex_(CreateMutexW(nullptr, FALSE, L"Local\\tervik-window-test-display")) {
    if (mutex_) WaitForSingleObject(mutex_, 120000);
  }
  ~DisplayTurn() {
    if (!mutex_) return;
    ReleaseMutex(mutex_);
    CloseHandle(mutex_);
  }
  DisplayTurn(const DisplayTurn&) = delete;
  DisplayTurn& operator=(const DisplayTurn&) = delete;

 private:
  HANDLE mutex_;
};

// The failure list's window and its parts, once it is open.
struct FailureListWindow {
  HWND window = nullptr, list = nullptr, close = nullptr, copyAll = nullptr;

  FailureListWindow() {
    window = OwnTopLevelWindow(L"TervikFailureList", L"tervik: failures");
    if (!window) return;
    list = FindWindowExW(window, nullptr, WC_LISTBOXW, nullptr);
    close = FindWindowExW(window, nullptr, WC_BUTTONW, L"Close");
    copyAll = FindWindowExW(window, nullptr, WC_BUTTONW, L"Copy all");
  }
  int Count() const { return static_cast<int>(SendMessageW(list, LB_GETCOUNT, 0, 0)); }
  std::wstring Item(int i) const {
    std::wstring text(static_cast<std::size_t>(SendMessageW(list, LB_GETTEXTLEN, i, 0)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(
        SendMessageW(list, LB_GETTEXT, i, reinterpret_cast<LPARAM>(text.data()))));
    return text;
  }
  int ItemHeight(int i) const { return static_cast<int>(SendMessageW(list, LB_GETITEMHEIGHT, i, 0)); }
};

std::wstring ClipboardText() {
  std::wstring text;
  if (!OpenClipboard(nullptr)) return text;
  if (const HANDLE copied = GetClipboardData(CF_UNICODETEXT)) {
    text = static_cast<const wchar_t*>(GlobalLock(copied));
    GlobalUnlock(copied);
  }
  CloseClipboard();
  return text;
}

RECT WorkAreaOf(HWND window) {
  MONITORINFO monitor{};
  monitor.cbSize = sizeof(monitor);
  GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &monitor);
  return monitor.rcWork;
}

void ExpectWithin(const RECT& inner, const RECT& outer) {
  SCOPED_TRACE(testing::Message() << inner.left << "," << inner.top << " to " << inner.right << ","
                                  << inner.bottom << " within " << outer.left << "," << outer.top
                                  << " to " << outer.right << "," << outer.bottom);
  EXPECT_GE(inner.left, outer.left);
  EXPECT_GE(inner.top, outer.top);
  EXPECT_LE(inner.right, outer.right);
  EXPECT_LE(inner.bottom, outer.bottom);
}

// How high a text is in a control's font.
int RowHeightOf(HWND control) {
  const HDC dc = GetDC(control);
  const HGDIOBJ previous = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0)));
  TEXTMETRICW metrics{};
  GetTextMetricsW(dc, &metrics);
  SelectObject(dc, previous);
  ReleaseDC(control, dc);
  return metrics.tmHeight;
}

int TextWidthOf(HWND control, const std::wstring& text) {
  const HDC dc = GetDC(control);
  const HGDIOBJ previous = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0)));
  SIZE size{};
  GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
  SelectObject(dc, previous);
  ReleaseDC(control, dc);
  return size.cx;
}

// The message strip's tooltip as a pointer resting on the strip shows it:
// its text, and where it is on the screen (empty where it never showed).
struct ShownTooltip {
  std::wstring text;
  std::size_t characters = 0;  // as the tooltip holds it, rows and all
  RECT place{};
};

ShownTooltip ShowTooltip(HWND jobWindow, HWND strip) {
  ShownTooltip shown;
  const HWND tooltip = OwnTopLevelWindow(TOOLTIPS_CLASSW, nullptr);
  if (!tooltip) return shown;
  std::wstring tip(8192, L'\0');
  TTTOOLINFOW tool{};
  tool.cbSize = sizeof(tool);
  tool.hwnd = jobWindow;
  tool.uId = reinterpret_cast<UINT_PTR>(strip);
  tool.uFlags = TTF_IDISHWND;
  tool.lpszText = tip.data();
  SendMessageW(tooltip, TTM_GETTEXTW, tip.size(), reinterpret_cast<LPARAM>(&tool));
  // A long line comes in rows, each after the first on a line of its own,
  // indented; joined again, the lines are whole.
  shown.text = tip.c_str();
  shown.characters = shown.text.size();
  for (std::size_t row; (row = shown.text.find(L"\r\n    ")) != std::wstring::npos;) {
    shown.text.erase(row, 6);
  }
  // The pointer onto the strip's middle; the tooltip watches the strip's mouse
  // messages, and shows where the last one was. The window is put above the
  // other tests' windows meanwhile, which open in the same place.
  SetWindowPos(jobWindow, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  RECT strip_rect;
  GetWindowRect(strip, &strip_rect);
  POINT middle{(strip_rect.left + strip_rect.right) / 2, (strip_rect.top + strip_rect.bottom) / 2};
  SetCursorPos(middle.x, middle.y);
  POINT client = middle;
  ScreenToClient(strip, &client);
  SendMessageW(strip, WM_MOUSEMOVE, 0, MAKELPARAM(client.x, client.y));
  // Asked again every half second for up to five: on a busy machine Wine
  // may drop a popup asked before the tooltip has taken in the pointer.
  for (int wait = 0; wait < 250 && !IsWindowVisible(tooltip); ++wait) {
    if (wait % 25 == 0) SendMessageW(tooltip, TTM_POPUP, 0, 0);
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    Sleep(20);
  }
  if (IsWindowVisible(tooltip)) GetWindowRect(tooltip, &shown.place);
  SetWindowPos(jobWindow, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  return shown;
}

// What a failure list must be, whatever its lines: a tooltip on the screen
// with the first whole lines, the count and the hint; on a double-click a
// window centred on the job window and within the work area, with a Close
// button and a scroll bar in sight, one item per failure, every line copied
// whole. Returns the open window.
FailureListWindow ExpectReadableFailureList(HWND jobWindow, const std::vector<JobFailure>& failures) {
  const DisplayTurn turn;
  const Controls controls(jobWindow);
  const RECT work = WorkAreaOf(jobWindow);
  // Nothing is open before the double-click.
  EXPECT_EQ(FailureListWindow().window, nullptr);

  const ShownTooltip tip = ShowTooltip(jobWindow, controls.messageStrip);
  EXPECT_EQ(tip.text.substr(0, 5 + failures[0].subject.size()), L"fel: " + failures[0].subject);
  EXPECT_LE(tip.characters, Win32FailureList::kTooltipCharacters);
  EXPECT_NE(tip.text.find(L"... " + std::to_wstring(failures.size()) + L" failures in all.\r\n"),
            std::wstring::npos);
  const std::wstring hint = L"Double-click to read and copy the whole list.";
  EXPECT_EQ(tip.text.substr(tip.text.size() - hint.size()), hint);
  if (IsRectEmpty(&tip.place)) {
    ADD_FAILURE() << "the tooltip never showed";
  } else {
    SCOPED_TRACE("the tooltip");
    ExpectWithin(tip.place, work);
  }

  // A double-click on the strip, as the mouse gives it to the control.
  SendMessageW(controls.messageStrip, WM_LBUTTONDBLCLK, MK_LBUTTON, MAKELPARAM(20, 5));
  const FailureListWindow list;
  if (!list.window || !list.list) {
    ADD_FAILURE() << "no failure list opened";
    return list;
  }
  RECT frame, owner;
  GetWindowRect(list.window, &frame);
  GetWindowRect(jobWindow, &owner);
  {
    SCOPED_TRACE("the list's window");
    ExpectWithin(frame, work);
  }
  // Centred on the job window, unless that would leave the work area.
  const auto centred = [](LONG ownerLow, LONG ownerHigh, LONG size, LONG low, LONG high) {
    return std::max(low, std::min((ownerLow + ownerHigh - size) / 2, high - size));
  };
  EXPECT_NEAR(frame.left, centred(owner.left, owner.right, frame.right - frame.left, work.left, work.right), 1);
  EXPECT_NEAR(frame.top, centred(owner.top, owner.bottom, frame.bottom - frame.top, work.top, work.bottom), 1);
  EXPECT_TRUE(list.close && IsWindowVisible(list.close));
  EXPECT_TRUE(list.copyAll && IsWindowVisible(list.copyAll));
  SCROLLBARINFO scrollBar{};
  scrollBar.cbSize = sizeof(scrollBar);
  EXPECT_TRUE(GetScrollBarInfo(list.list, OBJID_VSCROLL, &scrollBar));
  EXPECT_FALSE(scrollBar.rgstate[0] & STATE_SYSTEM_INVISIBLE);
  // Never wider than its window: nothing to scroll sideways for.
  EXPECT_FALSE(GetWindowLongW(list.list, GWL_STYLE) & WS_HSCROLL);

  // One item per failure, in order, holding its whole line.
  EXPECT_EQ(list.Count(), static_cast<int>(failures.size()));
  std::wstring whole;
  for (int i = 0; i < list.Count(); ++i) {
    const std::wstring item = list.Item(i);
    EXPECT_EQ(item.substr(0, 5 + failures[static_cast<std::size_t>(i)].subject.size() + 1),
              L"fel: " + failures[static_cast<std::size_t>(i)].subject + L" ")
        << i;
    whole += item + L"\r\n";
  }
  EXPECT_EQ(tip.text.substr(0, list.Item(0).size() + 2), list.Item(0) + L"\r\n");
  // Copy all, and Ctrl+A, Ctrl+C in the list, give every line whole.
  SendMessageW(list.copyAll, BM_CLICK, 0, 0);
  EXPECT_EQ(ClipboardText(), whole);
  OpenClipboard(nullptr);
  EmptyClipboard();
  CloseClipboard();
  SendMessageW(list.list, LB_SETSEL, TRUE, -1);
  SendMessageW(list.list, WM_COPY, 0, 0);
  EXPECT_EQ(ClipboardText(), whole);
  // One selected: that line alone.
  SendMessageW(list.list, LB_SETSEL, FALSE, -1);
  SendMessageW(list.list, LB_SETSEL, TRUE, 1);
  SendMessageW(list.list, WM_COPY, 0, 0);
  EXPECT_EQ(ClipboardText(), list.Item(1) + L"\r\n");
  // A second double-click brings the same window forward.
  SendMessageW(controls.messageStrip, WM_LBUTTONDBLCLK, MK_LBUTTON, MAKELPARAM(20, 5));
  EXPECT_EQ(FailureListWindow().window, list.window);
  return list;
}

// Close shuts the list's window; the job window stays and waits for OK.
void CloseTheList(const FailureListWindow& list, HWND jobWindow) {
  SendMessageW(list.close, BM_CLICK, 0, 0);
  EXPECT_FALSE(IsWindow(list.window));
  EXPECT_TRUE(IsWindowVisible(jobWindow));
}

TEST_F(Win32WindowTest, EveryOneOf200FailuresCanBeReadAndCopied) {
  // Real files: 200 destination files, older and read-only, each refused.
  Win32TempFolder temp;
  temp.MakeDir(L"src");
  temp.MakeDir(L"dst");
  for (int i = 0; i < 200; ++i) {
    const std::wstring name = L"f" + std::to_wstring(1000 + i);
    temp.WriteFile(L"src\\" + name, "new", LocalFileTime(2020, 1, 1, 0, 0, 0));
    temp.WriteFile(L"dst\\" + name, "old", LocalFileTime(2010, 1, 1, 0, 0, 0));
    SetFileAttributesW((L"\\\\?\\" + temp.Path(L"dst\\" + name)).c_str(), FILE_ATTRIBUTE_READONLY);
  }
  Win32FileSystem files;
  jobWindow = std::make_unique<Win32JobWindow>(GetModuleHandleW(nullptr));
  display = std::make_unique<JobDisplay>(*jobWindow, UsageLine());
  job = std::make_unique<CopyJob>(*display, files,
                                  std::vector<NativeString>{temp.Path(L"src"), temp.Path(L"dst")});
  if (!jobWindow->Create()) GTEST_SKIP() << "no window can be made here (no display for Wine)";
  RunJob();
  const std::vector<JobFailure>& failures = job->State().failures;
  ASSERT_EQ(failures.size(), 200u);
  for (const JobFailure& failure : failures) {
    EXPECT_EQ(failure.reason.systemCode, static_cast<std::int32_t>(ERROR_ACCESS_DENIED));
  }
  const Controls controls(jobWindow->handle());
  // The strip keeps its own text.
  EXPECT_EQ(PartText(controls.messageStrip, 0).substr(0, 5), L"fel: ");

  const FailureListWindow list = ExpectReadableFailureList(jobWindow->handle(), failures);
  ASSERT_NE(list.list, nullptr);
  // Short lines: as wide as the longest, each on one row, the list as high as
  // the work area allows, and scrolled.
  const int row = RowHeightOf(list.list);
  for (int i = 0; i < list.Count(); ++i) EXPECT_LT(list.ItemHeight(i), 2 * row) << i;
  RECT listClient;
  GetClientRect(list.list, &listClient);
  EXPECT_GE(listClient.right, TextWidthOf(list.list, list.Item(199)));
  SCROLLBARINFO scrollBar{};
  scrollBar.cbSize = sizeof(scrollBar);
  GetScrollBarInfo(list.list, OBJID_VSCROLL, &scrollBar);
  EXPECT_FALSE(scrollBar.rgstate[0] & STATE_SYSTEM_UNAVAILABLE);
  CloseTheList(list, jobWindow->handle());

  PostMessageW(controls.okButton, BM_CLICK, 0, 0);
  EXPECT_EQ(jobWindow->RunEventLoop(), 1);
  job.reset();
  display.reset();
  jobWindow.reset();
  for (int i = 0; i < 200; ++i) {
    SetFileAttributesW((L"\\\\?\\" + temp.Path(L"dst\\f" + std::to_wstring(1000 + i))).c_str(),
                       FILE_ATTRIBUTE_NORMAL);
  }
}

// 20 files, each failing, in one directory whose name is 120 characters long:
// lines of about 270 characters, "fel: dst\<directory>\<name> Error 5".
void AddLongFailures(FakeFileSystem& fs) {
  const std::string directory = "src/" + std::string(110, 'w') + "-directory";
  fs.AddDirectory(P(directory.c_str()));
  for (int i = 0; i < 20; ++i) {
    const std::string file = directory + "/" + std::string(120, 'n') + "-" + std::to_string(100 + i);
    fs.AddFile(P(file.c_str()), 100, 0x50000000);
    fs.At(P(file.c_str())).copyError = 5;
  }
}

TEST_F(Win32WindowTest, TwentyLongFailuresWrapWithinTheScreen) {
  AddLongFailures(fs);
  BUILD_OR_SKIP((std::vector<NativeString>{P("src"), P("dst")}));
  RunJob();
  const std::vector<JobFailure>& failures = job->State().failures;
  ASSERT_EQ(failures.size(), 20u);
  const FailureListWindow list = ExpectReadableFailureList(jobWindow->handle(), failures);
  ASSERT_NE(list.list, nullptr);
  // Each line is wider than the list, which is as wide as the work area lets
  // it be: it wraps onto rows of its own item, name and reason in sight.
  RECT listClient;
  GetClientRect(list.list, &listClient);
  const int row = RowHeightOf(list.list);
  for (int i = 0; i < list.Count(); ++i) {
    EXPECT_GT(TextWidthOf(list.list, list.Item(i)), listClient.right) << i;
    EXPECT_GE(list.ItemHeight(i), 2 * row) << i;
  }
  RECT frame;
  GetWindowRect(list.window, &frame);
  const RECT work = WorkAreaOf(jobWindow->handle());
  EXPECT_GE(frame.right - frame.left, (work.right - work.left) * 9 / 10 - 1);
  // Narrowed, the list wraps each line onto more rows.
  const int rowsBefore = list.ItemHeight(0);
  SetWindowPos(list.window, nullptr, 0, 0, (frame.right - frame.left) * 6 / 10,
               frame.bottom - frame.top, SWP_NOMOVE | SWP_NOZORDER);
  EXPECT_GT(list.ItemHeight(0), rowsBefore);
  // Escape in the list shuts its window, as in a dialog, and only that one.
  PostMessageW(list.list, WM_KEYDOWN, VK_ESCAPE, 0);
  PostQuitMessage(0);
  jobWindow->RunEventLoop();
  EXPECT_FALSE(IsWindow(list.window));
  EXPECT_TRUE(IsWindowVisible(jobWindow->handle()));
  PostMessageW(Controls(jobWindow->handle()).okButton, BM_CLICK, 0, 0);
  EXPECT_EQ(jobWindow->RunEventLoop(), 1);
}

TEST_F(Win32WindowTest, PathStripsShowTheStartAndTheEndOfALongPath) {
  BUILD_OR_SKIP((std::vector<NativeString>{P("src"), P("dst")}));
  jobWindow->Prepare();
  jobWindow->ShowAndRepaint();
  std::string directory = "C:\\Users\\Anna\\";
  for (int i = 0; i < 12; ++i) directory += "\xCE\x94\xCE\xB9\xCE\xB1\xCF\x86\xCE\xAC-2019\\";  // Διαφά-2019
  directory += "\xCF\x84\xCE\xB5\xCE\xBB\xCE\xB9\xCE\xBA\xCF\x8C";  // τελικό
  const std::string entry = std::string(150, 'n') + "-119.txt";
  jobWindow->SetStripText(TextStrip::kDestinationDirectory, directory);
  jobWindow->SetStripText(TextStrip::kCurrentEntry, entry);
  jobWindow->ShowOutcome(true);
  const HWND window = jobWindow->handle();
  const Controls controls(window);
  // The destination strip, then the current-entry strip below it.
  const struct {
    HWND strip;
    std::wstring whole, start, end;
  } strips[] = {
      {controls.statusBars[2], NativeFromUtf8(directory), L"C:\\Users\\",
       NativeFromUtf8("\\\xCF\x84\xCE\xB5\xCE\xBB\xCE\xB9\xCE\xBA\xCF\x8C")},
      {controls.statusBars[3], NativeFromUtf8(entry), L"", L"nnnnnnnnnn-119.txt"},
  };
  for (const auto& strip : strips) {
    SCOPED_TRACE(testing::Message() << "strip of " << strip.whole.size() << " characters");
    const std::wstring shown = PartText(strip.strip, 0);
    RECT client;
    GetClientRect(strip.strip, &client);
    ASSERT_GT(TextWidthOf(strip.strip, strip.whole), client.right);
    EXPECT_LE(TextWidthOf(strip.strip, shown), client.right);
    EXPECT_NE(shown.find(L"\x2026"), std::wstring::npos);
    EXPECT_EQ(shown.substr(0, strip.start.size()), strip.start);
    ASSERT_GE(shown.size(), strip.end.size());
    EXPECT_EQ(shown.substr(shown.size() - strip.end.size()), strip.end);
  }
  // A wider window (where the screen has room for one) shows more of the
  // path; a path that fits shows whole.
  const std::wstring before = PartText(controls.statusBars[2], 0);
  RECT frame, wider;
  GetWindowRect(window, &frame);
  SetWindowPos(window, nullptr, 0, 0, frame.right - frame.left + 200, frame.bottom - frame.top,
               SWP_NOMOVE | SWP_NOZORDER);
  GetWindowRect(window, &wider);
  if (wider.right - wider.left > frame.right - frame.left + 20) {
    EXPECT_GT(PartText(controls.statusBars[2], 0).size(), before.size());
  }
  jobWindow->SetStripText(TextStrip::kDestinationDirectory, "C:\\Users\\Anna\\kort");
  jobWindow->ShowOutcome(true);
  EXPECT_EQ(PartText(controls.statusBars[2], 0), L"C:\\Users\\Anna\\kort");
  PostMessageW(controls.okButton, BM_CLICK, 0, 0);
  EXPECT_EQ(jobWindow->RunEventLoop(), 1);
}

TEST_F(Win32WindowTest, ClosingWhileTheJobRunsOnlyHidesTheWindow) {
  BUILD_OR_SKIP((std::vector<NativeString>{P("src"), P("dst")}));
  fs.atFirstListing = [&] { PostMessageW(jobWindow->handle(), WM_CLOSE, 0, 0); };
  RunJob();
  EXPECT_FALSE(job->State().abortRequested);
  EXPECT_EQ(job->State().filesDone, 2u);  // the job went on unseen
  EXPECT_TRUE(IsWindow(jobWindow->handle()));
  EXPECT_FALSE(IsWindowVisible(jobWindow->handle()));
  EXPECT_EQ(jobWindow->RunEventLoop(), 0);
}

TEST_F(Win32WindowTest, ClosedRunWithErrorsIsShownAgainForOk) {
  fs.At(P("src/b")).copyError = 5;
  BUILD_OR_SKIP((std::vector<NativeString>{P("src"), P("dst")}));
  fs.atFirstListing = [&] { PostMessageW(jobWindow->handle(), WM_CLOSE, 0, 0); };
  RunJob();
  EXPECT_TRUE(IsWindowVisible(jobWindow->handle()));
  PostMessageW(Controls(jobWindow->handle()).okButton, BM_CLICK, 0, 0);
  EXPECT_EQ(jobWindow->RunEventLoop(), 1);
}

TEST_F(Win32WindowTest, AbortButtonDuringTheSurveySkipsTheCopyPass) {
  BUILD_OR_SKIP((std::vector<NativeString>{P("src"), P("dst")}));
  // What the Abort button tells its window when it is clicked, where the window's
  // own handling starts. A simulated click (BM_CLICK) goes through Wine's button
  // first (focus, capture, pressed state); in two runs of the whole suite it took
  // effect only during the copy pass, or not at all.
  // The destination is there already: the aborted run writes nothing, so it
  // has nothing to wait for and ends clean.
  fs.AddDirectory(P("dst"));
  fs.atFirstListing = [&] {
    const HWND abort = Controls(jobWindow->handle()).abortButton;
    PostMessageW(jobWindow->handle(), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(abort), BN_CLICKED),
                 reinterpret_cast<LPARAM>(abort));
  };
  RunJob();
  EXPECT_TRUE(job->State().abortRequested);
  EXPECT_EQ(job->State().filesDone, 0u);
  EXPECT_FALSE(job->State().hadErrors);
  EXPECT_EQ(jobWindow->RunEventLoop(), 0);
}

TEST_F(Win32WindowTest, TheAppsRunReturnsTheWindowsExitStatus) {
  // A clean run ends by itself; a rejected one once OK is pressed.
  BUILD_OR_SKIP((std::vector<NativeString>{P("src"), P("dst")}));
  // The app makes its own display and job.
  job.reset();
  display.reset();
  EXPECT_EQ(RunCopyJob(*jobWindow, fs, {P("src"), P("dst")}), 0);
  jobWindow = std::make_unique<Win32JobWindow>(GetModuleHandleW(nullptr));
  ASSERT_TRUE(jobWindow->Create());
  PostMessageW(Controls(jobWindow->handle()).okButton, BM_CLICK, 0, 0);
  EXPECT_EQ(RunCopyJob(*jobWindow, fs, {}), 1);
  EXPECT_FALSE(IsWindow(jobWindow->handle()));
}

}  // namespace
