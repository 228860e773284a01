// The job window on Windows: TtervikDlg, made of common controls over a stretched
// background picture. It owns the job and shows it through the JobView slots.
#pragma once

// clang-format off
#include <windows.h>
#include <commctrl.h>
// clang-format on

#include <vector>

#include "job/copy_job.h"
#include "window/job_view.h"
#include "window/win32_display_slots.h"
#include "window/win32_image.h"
#include "window/win32_window_object.h"

class TtervikDlg : public JobView {
 public:
  TtervikDlg(HINSTANCE instance, FileSystemPort& fs, std::vector<NativeString> arguments);
  ~TtervikDlg() override;
  TtervikDlg(const TtervikDlg&) = delete;
  TtervikDlg& operator=(const TtervikDlg&) = delete;

  // Builds the window with every control, hidden, owned by `owner` (the
  // application window, or none); false when the system refuses.
  bool Create(HWND owner = nullptr);
  // The creation handler: sizes the window and runs the whole job.
  void FormCreate();
  // Runs the event loop until the window is closed or the program asked to
  // end; returns the exit status: 0 after a clean run, 1 otherwise.
  int RunEventLoop();

  void abortButtonClick() { job.abortButtonClick(); }
  void okButtonClick();
  void FormDestroy() {}

  HWND handle() const { return window_; }

  // JobView
  void SetPanelText(PanelBar bar, int panel, const NativeString& text) override;
  void SetSimpleText(TextBar bar, const NativeString& text) override;
  void SetBarMinimum(ProgressBar bar, std::int64_t value) override;
  void SetBarMaximum(ProgressBar bar, std::int64_t value) override;
  void SetBarPosition(ProgressBar bar, std::int64_t value) override;
  void ShowProgressBar2() override;
  void SetButtonVisible(JobButton button, bool visible) override;
  int AbortButtonLeft() const override;
  void SetOkButtonLeft(int left) override;
  void ShowAndRepaint() override;
  void PumpEvents() override;

  CopyJob job;

 private:
  template <typename Object>
  friend LRESULT CALLBACK RouteToObject(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);
  void CreateControls();
  void LoadArt();
  void LayOut();
  void CentreOnNearestMonitor();
  void PaintBackground(HDC dc);
  void OnCommand(int id, int notification);
  void OnClose();
  void FocusButton(HWND button);
  void DispatchWaiting(UINT filter);
  HWND BarOf(ProgressBar bar) const;
  HWND TextBarOf(TextBar bar) const;
  // Shows what the job wrote since the last paint and paints it now.
  void PaintNow();

  HINSTANCE instance_;
  HWND window_ = nullptr;
  HWND owner_ = nullptr;
  HFONT font_ = nullptr;
  Win32Image background_;
  Win32Image glyphs_[4];  // abort, abort disabled, ok, ok disabled
  HIMAGELIST abortGlyphs_ = nullptr;
  HIMAGELIST okGlyphs_ = nullptr;

  // The controls, by their designer names, in creation order.
  HWND abortButton = nullptr;
  HWND ProgressBar1 = nullptr;
  HWND StatusBar1 = nullptr;
  HWND okButton = nullptr;
  HWND infobar = nullptr;
  HWND StatusBar2 = nullptr;
  HWND StatusBar3 = nullptr;
  HWND StatusBar4 = nullptr;
  HWND ProgressBar2 = nullptr;
  int okButtonLeft_;
  // The button that holds the keyboard focus whenever the window is active.
  HWND focusButton_ = nullptr;
  Win32DisplaySlots slots_;

  bool jobRunning_ = false;
  bool shownBefore_ = false;
  ULONGLONG lastPumpTick_ = 0;
  ULONGLONG lastPaintTick_ = 0;
};

// The one job window of the process, set before its creation handler runs.
extern TtervikDlg* tervikDlg;
