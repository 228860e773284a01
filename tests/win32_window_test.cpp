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

#include <functional>
#include <memory>

#include "app/run_copy_job.h"
#include "app/usage.h"
#include "job/copy_job.h"
#include "tests/fake_filesystem.h"
#include "window/job_display.h"
#include "window/win32_job_window.h"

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
  wchar_t text[512] = {};
  SendMessageW(bar, SB_GETTEXTW, static_cast<WPARAM>(part), reinterpret_cast<LPARAM>(text));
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
