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
  const struct {
    std::size_t lines;
    std::size_t lineLength;
    std::size_t shown;
  } cases[] = {{3, 20, 3}, {15, 20, 15}, {16, 20, 15}, {200, 20, 15}, {200, 300, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lines << " lines of " << c.lineLength);
    std::vector<std::wstring> lines;
    for (std::size_t i = 0; i < c.lines; ++i) {
      lines.push_back(L"fel: " + std::wstring(c.lineLength - 9, L'x') + std::to_wstring(1000 + i));
    }
    const std::wstring tip = Win32FailureList::TooltipText(lines);
    std::wstring expected;
    for (std::size_t i = 0; i < c.shown; ++i) expected += lines[i] + L"\r\n";
    if (c.shown < c.lines) expected += L"... " + std::to_wstring(c.lines) + L" failures in all.\r\n";
    EXPECT_EQ(tip, expected + hint);
    EXPECT_LE(tip.size(), Win32FailureList::kTooltipCharacters);
    EXPECT_EQ(Win32FailureList::ListText(lines).size(), c.lines * (c.lineLength + 2));
  }
}

// The EDIT control of the failure list's window, once it is open.
HWND FailureListText() {
  const HWND list = FindWindowW(L"TervikFailureList", L"tervik: failures");
  return list ? FindWindowExW(list, nullptr, WC_EDITW, nullptr) : nullptr;
}

std::wstring WindowText(HWND window) {
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
  text.resize(static_cast<std::size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
  return text;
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
  // The strip keeps its own text; nothing is open before the double-click.
  EXPECT_EQ(PartText(controls.messageStrip, 0).substr(0, 5), L"fel: ");
  EXPECT_EQ(FailureListText(), nullptr);

  // The tooltip: the first lines (up to 15, as many as the tooltip's limit of
  // 1023 characters holds), the count, and what a double-click does.
  const HWND tooltip = FindWindowExW(nullptr, nullptr, TOOLTIPS_CLASSW, nullptr);
  ASSERT_NE(tooltip, nullptr);
  std::wstring tip(8192, L'\0');
  TTTOOLINFOW tool{};
  tool.cbSize = sizeof(tool);
  tool.hwnd = jobWindow->handle();
  tool.uId = reinterpret_cast<UINT_PTR>(controls.messageStrip);
  tool.uFlags = TTF_IDISHWND;
  tool.lpszText = tip.data();
  SendMessageW(tooltip, TTM_GETTEXTW, tip.size(), reinterpret_cast<LPARAM>(&tool));
  tip.resize(wcslen(tip.c_str()));
  EXPECT_EQ(tip.substr(0, 5), L"fel: ");
  EXPECT_LE(tip.size(), 1023u);
  EXPECT_NE(tip.find(L"f1001"), std::wstring::npos);
  EXPECT_EQ(tip.find(L"f1015"), std::wstring::npos);
  EXPECT_NE(tip.find(L"... 200 failures in all."), std::wstring::npos);
  EXPECT_NE(tip.find(L"Double-click to read and copy the whole list."), std::wstring::npos);

  // A double-click on the strip, as the mouse gives it to the control.
  SendMessageW(controls.messageStrip, WM_LBUTTONDBLCLK, MK_LBUTTON, MAKELPARAM(20, 5));
  const HWND text = FailureListText();
  ASSERT_NE(text, nullptr);
  const LONG style = GetWindowLongW(text, GWL_STYLE);
  EXPECT_TRUE(style & ES_READONLY);
  EXPECT_TRUE(style & ES_MULTILINE);
  EXPECT_TRUE(style & WS_VSCROLL);
  // One "fel: " line per failure, in order, each ended by CR LF.
  const std::wstring whole = WindowText(text);
  std::vector<std::wstring> lines;
  for (std::size_t start = 0, end; (end = whole.find(L"\r\n", start)) != std::wstring::npos;
       start = end + 2) {
    lines.push_back(whole.substr(start, end - start));
  }
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(whole.size(), [&] {
    std::size_t size = 0;
    for (const std::wstring& line : lines) size += line.size() + 2;
    return size;
  }());
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(lines[i].substr(0, 5), L"fel: ");
    EXPECT_NE(lines[i].find(L"f" + std::to_wstring(1000 + i)), std::wstring::npos) << i;
  }
  EXPECT_EQ(tip.substr(0, lines[0].size() + 2), lines[0] + L"\r\n");
  // Selected whole and copied, as Ctrl+A and Ctrl+C do.
  SendMessageW(text, EM_SETSEL, 0, -1);
  SendMessageW(text, WM_COPY, 0, 0);
  ASSERT_TRUE(OpenClipboard(nullptr));
  const HANDLE copied = GetClipboardData(CF_UNICODETEXT);
  ASSERT_NE(copied, nullptr);
  EXPECT_EQ(std::wstring(static_cast<const wchar_t*>(GlobalLock(copied))), whole);
  GlobalUnlock(copied);
  CloseClipboard();
  // A second double-click brings the same window forward.
  SendMessageW(controls.messageStrip, WM_LBUTTONDBLCLK, MK_LBUTTON, MAKELPARAM(20, 5));
  EXPECT_EQ(FailureListText(), text);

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
