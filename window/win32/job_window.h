// The job window on Windows: common controls over a stretched background picture,
// placed as window/window_layout.h gives them. It shows what JobDisplay hands it
// and reports the Abort button through ProcessEventsAndCheckAbort; it knows
// nothing of the job itself.
#pragma once

// clang-format off
#include <windows.h>
#include <commctrl.h>
// clang-format on

#include <string>
#include <vector>

#include "window/job_window.h"
#include "window/win32/display_slots.h"
#include "window/win32/failure_list.h"
#include "window/win32/image.h"
#include "window/win32/window_object.h"

class Win32JobWindow : public JobWindow {
 public:
  explicit Win32JobWindow(HINSTANCE instance);
  ~Win32JobWindow() override;
  Win32JobWindow(const Win32JobWindow&) = delete;
  Win32JobWindow& operator=(const Win32JobWindow&) = delete;

  // Builds the window with every control, hidden, owned by `owner` (the
  // application window, or none); false when the system refuses.
  bool Create(HWND owner = nullptr);
  HWND handle() const { return window_; }

  // JobWindow
  void Prepare() override;
  void ShowAndRepaint() override;
  void SetPanelText(PanelStrip strip, int panel, const std::string& text) override;
  void SetStripText(TextStrip strip, const std::string& text) override;
  void SetBarMinimum(JobBar bar, std::int64_t value) override;
  void SetBarMaximum(JobBar bar, std::int64_t value) override;
  void SetBarPosition(JobBar bar, std::int64_t value) override;
  void ShowFileBar() override;
  void SetButtonVisible(JobButton button, bool visible) override;
  void ShowFailureList(const std::vector<std::string>& lines) override;
  bool ProcessEventsAndCheckAbort() override;
  // ShowOutcome, then RunEventLoop.
  int FinishAndWait(bool hadErrors) override;

  // The two halves of FinishAndWait. ShowOutcome puts every waiting text on
  // screen; after a clean run it asks the event loop to end at once, and a
  // window closed while the job ran is shown again for the errors to be read.
  void ShowOutcome(bool hadErrors);
  // Runs the event loop until the window is closed or the program asked to
  // end; returns the exit status: 0 after a clean run, 1 otherwise.
  int RunEventLoop();

 private:
  template <typename Object>
  friend LRESULT CALLBACK RouteToObject(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);
  void CreateControls();
  void LoadArt();
  // Font, glyphs and panels for a display of `dpi` dots per inch.
  void UseDpi(int dpi);
  void LoadGlyphs(int dpi);
  void LayOut();
  void CentreOnNearestMonitor();
  void PaintBackground(HDC dc);
  void OnCommand(int id, int notification);
  void OnClose();
  void FocusButton(HWND button);
  void DispatchWaiting(UINT filter);
  HWND BarOf(JobBar bar) const;
  HWND StripOf(TextStrip strip) const;
  // Shows what the display wrote since the last paint and paints it now.
  void PaintNow();
  // Hands the path strips' texts, cut to their widths, to the slots: those
  // that changed, or all of them (the widths changed).
  void FitPathStrips(bool all);

  HINSTANCE instance_;
  HWND window_ = nullptr;
  HWND owner_ = nullptr;
  // The display's scale, 96 at 100 %; every place, size and font follows it.
  int dpi_ = USER_DEFAULT_SCREEN_DPI;
  HFONT font_ = nullptr;
  Win32Image glyphs_[4];  // abort, abort disabled, ok, ok disabled
  HIMAGELIST abortGlyphs_ = nullptr;
  HIMAGELIST okGlyphs_ = nullptr;

  // The picture behind the controls, stretched over the client area above the
  // message strip.
  Win32Image background;
  // The controls, in creation order.
  HWND abortButton = nullptr;
  HWND overallBar = nullptr;
  HWND surveyStrip = nullptr;
  HWND okButton = nullptr;
  HWND messageStrip = nullptr;  // along the bottom, with the size grip
  HWND currentEntryStrip = nullptr;
  HWND copyCountsStrip = nullptr;
  HWND destinationStrip = nullptr;
  HWND fileBar = nullptr;
  // Where the OK button's left edge is: beside Abort as built, on Abort's place
  // from the first showing on.
  int okButtonLeft_;
  // The button that holds the keyboard focus whenever the window is active.
  HWND focusButton_ = nullptr;
  Win32DisplaySlots slots_;
  // The current-entry and destination strips show a path too wide for them
  // with its middle cut out; their whole texts wait here for the next paint,
  // which measures only the latest.
  struct PathStrip {
    HWND strip;
    std::string whole;
    bool changed;
  };
  PathStrip pathStrips_[2] = {};
  Win32FailureList failureList_;

  // Between Prepare and ShowOutcome: closing the window only hides it.
  bool jobRunning_ = false;
  bool abortRequested_ = false;
  bool hadErrors_ = false;
  bool shownBefore_ = false;
  ULONGLONG lastEventTick_ = 0;
  ULONGLONG lastPaintTick_ = 0;
};
