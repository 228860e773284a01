// TtervikDlg: the job window on Linux, a wxWidgets frame that owns the copy job
// and shows it.
//
// The job runs inside FormCreate, before the event loop is entered; the window
// stays responsive because the job calls PumpEvents at every entry and during
// every file copy. Texts and bar positions the job sets are kept and handed to
// the controls at most about 10 times a second, as often as the terminal view
// redraws, so that painting does not slow down a tree of many small files.
#pragma once

#include <wx/frame.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "job/copy_job.h"
#include "window/job_view.h"
#include "window/wx_window_report.h"

class BackgroundPicture;
class StatusStrip;
class wxButton;
class wxGauge;
class wxStatusBar;

class TtervikDlg : public wxFrame, public JobView {
 public:
  // Builds the window and its controls, not yet shown.
  TtervikDlg(FileSystemPort& fs, std::vector<NativeString> arguments);

  // The window's creation handler: caption, sizes, the whole job. Afterwards
  // TerminateRequested tells whether the program ends at once.
  void FormCreate();
  bool TerminateRequested() const { return terminateRequested_; }
  // 0 after a clean run, 1 after errors or rejected arguments.
  int ExitStatus() const { return job.itserror ? 1 : 0; }

  // JobView.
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

  CopyJob job;  // the job state and procedures, for the life of the window

 private:
  using Clock = std::chrono::steady_clock;

  // A control of the upper part with its place as designed, at the design size
  // of the window, and the edges it keeps its distance to.
  struct Anchored {
    wxWindow* control;
    wxRect design;
    bool right;   // widens with the window
    bool bottom;  // moves down with the window
  };
  // What the job last asked a progress bar to show.
  struct BarValues {
    std::int64_t minimum = 0, maximum = 100, position = 0;
  };

  void BuildControls();
  void PlaceControls();
  void CentreInWorkArea();
  void FocusVisibleButton();
  void FlushDisplay();
  void PushBar(wxGauge* gauge, const BarValues& values);
  void RunJobUnseenOrSeen();
  void Report(const char* phase);

  void okButtonClick(wxCommandEvent& event);
  void abortButtonClick(wxCommandEvent& event);
  void FormClose(wxCloseEvent& event);
  void FormResize(wxSizeEvent& event);
  void FormDestroy() {}

  // Controls, in creation order.
  BackgroundPicture* Image1 = nullptr;
  wxButton* abortButton = nullptr;
  wxGauge* ProgressBar1 = nullptr;
  StatusStrip* StatusBar1 = nullptr;
  wxButton* okButton = nullptr;
  wxStatusBar* infobar = nullptr;
  StatusStrip* StatusBar2 = nullptr;
  StatusStrip* StatusBar3 = nullptr;
  StatusStrip* StatusBar4 = nullptr;
  wxGauge* ProgressBar2 = nullptr;
  std::vector<Anchored> anchored_;

  // What the job asked to show, not yet handed to the controls.
  std::array<std::array<NativeString, 5>, 2> panelTexts_;  // StatusBar1, StatusBar3
  std::array<NativeString, 3> simpleTexts_;                // StatusBar2, StatusBar4, infobar
  std::array<BarValues, 2> barValues_;                     // ProgressBar1, ProgressBar2
  bool displayChanged_ = false;
  Clock::time_point nextPump_{};
  Clock::time_point nextFlush_{};

  bool running_ = false;          // inside FormCreate's job
  bool placed_ = false;           // centred once, when first shown
  bool hiddenDuringRun_ = false;  // closed while the job ran
  wxPoint placeBeforeHiding_;
  bool terminateRequested_ = false;
  WindowReport report_;
};

// The one job window of the process.
extern TtervikDlg* tervikDlg;
