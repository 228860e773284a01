// WxJobWindow: the job window on Linux, a wxWidgets frame.
//
// The job runs before the event loop is entered; the window stays responsive
// because the job asks ProcessEventsAndCheckAbort at every entry and during
// every file copy. Texts and bar positions are kept and handed to the controls
// at most about 10 times a second, as often as the terminal view redraws, so
// that painting does not slow down a tree of many small files.
#pragma once

#include <wx/frame.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "window/job_window.h"
#include "window/wx/window_report.h"

class BackgroundPicture;
class StatusStrip;
class wxButton;
class wxDialog;
class wxGauge;
class wxStatusBar;
class wxTextCtrl;

class WxJobWindow : public wxFrame, public JobWindow {
 public:
  // Builds the window and its controls, not yet shown. `endEventLoop` runs the
  // toolkit's event loop (unless `atOnce`) and ends the toolkit afterwards.
  explicit WxJobWindow(void (*endEventLoop)(bool atOnce));

  // JobWindow.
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
  int FinishAndWait(bool hadErrors) override;

 private:
  using Clock = std::chrono::steady_clock;

  // A control of the upper part with its place as designed, at the design size
  // of the window and at 96 dpi, and the edges it keeps its distance to.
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

  // `pixels` at 96 dpi, at the resolution the window's text is drawn at.
  int Scaled(int pixels) const;
  wxSize ScaledClientSize() const;
  void BuildControls();
  void PlaceControls();
  void CentreInWorkArea();
  void FocusVisibleButton();
  void FlushDisplay();
  void PushBar(wxGauge* gauge, const BarValues& values);
  void ShowAgainAfterErrors(bool hadErrors);
  void Report(const char* phase);

  wxString FailureTooltip() const;
  void OpenFailureList(wxMouseEvent& event);
  void SizeAndPlaceFailureList(wxDialog* dialog, int buttonRowHeight);
  void OnOk(wxCommandEvent& event);
  void OnAbort(wxCommandEvent& event);
  void OnClose(wxCloseEvent& event);
  void OnResize(wxSizeEvent& event);

  void (*endEventLoop_)(bool atOnce);

  // The resolution text is drawn at, 96 at 100 %: the window is laid out for it,
  // as the Win32 window is for its monitor's. A scale of the whole display
  // (GDK_SCALE) comes on top and is applied by GTK itself; only the glyphs,
  // drawn in its pixels, follow it here.
  int dpi_ = 96;
  double contentScale_ = 1.0;
  int glyphArtSize_ = 18;

  // Controls, in creation order.
  BackgroundPicture* background = nullptr;
  wxButton* abortButton = nullptr;
  wxGauge* overallBar = nullptr;
  StatusStrip* surveyStrip = nullptr;
  wxButton* okButton = nullptr;
  wxStatusBar* messageStrip = nullptr;
  StatusStrip* currentEntryStrip = nullptr;
  StatusStrip* copyCountsStrip = nullptr;
  StatusStrip* destinationStrip = nullptr;
  wxGauge* fileBar = nullptr;
  std::vector<Anchored> anchored_;
  // The whole list of failures, one per line, open in a text of its own.
  wxTextCtrl* failureListText_ = nullptr;
  std::vector<std::string> failureLines_;

  // What the job asked to show, not yet handed to the controls.
  std::array<std::array<std::string, 5>, 2> panelTexts_;  // survey, copy counts
  std::array<std::string, 3> stripTexts_;  // current entry, destination, messages
  std::array<BarValues, 2> barValues_;     // overall, file
  bool displayChanged_ = false;
  Clock::time_point nextEventCheck_{};
  Clock::time_point nextFlush_{};

  bool abortRequested_ = false;
  bool running_ = false;          // between Prepare and FinishAndWait
  bool placed_ = false;           // centred once, when first shown
  bool hiddenDuringRun_ = false;  // closed while the job ran
  wxPoint placeBeforeHiding_;
  WindowReport report_;
};
