#include "window/wx/job_window.h"

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/display.h>
#include <wx/gauge.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/statusbr.h>
#include <wx/textctrl.h>
#include <wx/tooltip.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "window/window_layout.h"
#include "window/wx/art.h"
#include "window/wx/background_picture.h"
#include "window/wx/gtk_events.h"
#include "window/wx/status_strip.h"

namespace {

namespace layout = window_layout;

const wxPoint kInitialPlace(layout::kInitialLeft, layout::kInitialTop);
constexpr auto kEventInterval = std::chrono::milliseconds(layout::kEventIntervalMs);
constexpr auto kFlushInterval = std::chrono::milliseconds(layout::kRepaintIntervalMs);
// How long showing the window waits for its first paint.
constexpr auto kFirstPaintWait = std::chrono::milliseconds(500);

wxRect RectOf(const layout::Place& place) {
  return wxRect(place.left, place.top, place.width, place.height);
}

int BarIndex(JobBar bar) { return bar == JobBar::kOverall ? 0 : 1; }

// The failures the message strip's tooltip lists before it points to the whole list.
constexpr std::size_t kTooltipLines = 15;

// The monitor nearest to `place`: the one holding it, else the one whose area
// comes closest.
wxDisplay NearestDisplay(const wxPoint& place) {
  const int holding = wxDisplay::GetFromPoint(place);
  if (holding != wxNOT_FOUND) return wxDisplay(static_cast<unsigned>(holding));
  unsigned nearest = 0;
  long best = -1;
  for (unsigned i = 0; i < wxDisplay::GetCount(); ++i) {
    const wxRect area = wxDisplay(i).GetGeometry();
    const long dx = std::max({area.x - place.x, 0, place.x - area.GetRight()});
    const long dy = std::max({area.y - place.y, 0, place.y - area.GetBottom()});
    const long distance = dx * dx + dy * dy;
    if (best < 0 || distance < best) {
      best = distance;
      nearest = i;
    }
  }
  return wxDisplay(nearest);
}

std::string RectText(const wxRect& rect) {
  return wxString::Format("%d,%d,%d,%d", rect.x, rect.y, rect.width, rect.height).ToStdString();
}

}  // namespace

WxJobWindow::WxJobWindow(void (*endEventLoop)(bool atOnce))
    : wxFrame(nullptr, wxID_ANY, layout::kCaptionAsBuilt, wxDefaultPosition, wxDefaultSize,
              wxDEFAULT_FRAME_STYLE & ~wxMAXIMIZE_BOX, "jobWindow"),
      endEventLoop_(endEventLoop) {
  SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_INACTIVECAPTIONTEXT));
  SetForegroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOWTEXT));
  SetFont(wxFont(wxFontInfo(8).Family(wxFONTFAMILY_SWISS)));
  SetIcon(ProgramIcon());
  LetProgressBarsFillTheirHeight();
  BuildControls();
  SetClientSize(layout::kClientWidth, layout::kClientHeight);
  PlaceControls();

  Bind(wxEVT_CLOSE_WINDOW, &WxJobWindow::OnClose, this);
  Bind(wxEVT_SIZE, &WxJobWindow::OnResize, this);
  abortButton->Bind(wxEVT_BUTTON, &WxJobWindow::OnAbort, this);
  okButton->Bind(wxEVT_BUTTON, &WxJobWindow::OnOk, this);
}

// The controls in their creation order, which is also their stacking order where
// two of them overlap.
void WxJobWindow::BuildControls() {
  const wxFont font = GetFont();
  const auto anchor = [&](wxWindow* control, const layout::Place& place) {
    control->SetFont(font);
    anchored_.push_back({control, RectOf(place), place.widens, place.movesDown});
  };
  const auto at = [](const layout::Place& place) { return wxPoint(place.left, place.top); };
  const auto sized = [](const layout::Place& place) { return wxSize(place.width, place.height); };
  const std::vector<int> panels(layout::kPanelCount - 1, layout::kPanelWidth);

  background = new BackgroundPicture(
      this, "background", BackgroundTexture(), wxPoint(0, 0),
      wxSize(layout::kClientWidth, layout::kClientHeight - layout::kMessageStripHeight));
  background->SetFont(font);

  abortButton = new wxButton(background, wxID_ANY, "Abort", at(layout::kAbortButton),
                             sized(layout::kAbortButton), 0, wxDefaultValidator, "abortButton");
  abortButton->SetBitmap(AbortGlyph());
  abortButton->SetBitmapDisabled(AbortGlyphDisabled());
  anchor(abortButton, layout::kAbortButton);

  overallBar = new wxGauge(background, wxID_ANY, 100, at(layout::kOverallBar),
                           sized(layout::kOverallBar), wxGA_HORIZONTAL | wxGA_SMOOTH,
                           wxDefaultValidator, "overallBar");
  anchor(overallBar, layout::kOverallBar);

  surveyStrip = new StatusStrip(background, "surveyStrip", panels, at(layout::kSurveyStrip),
                                sized(layout::kSurveyStrip));
  anchor(surveyStrip, layout::kSurveyStrip);

  okButton = new wxButton(background, wxID_ANY, "OK", at(layout::kOkButton),
                          sized(layout::kOkButton), 0, wxDefaultValidator, "okButton");
  okButton->SetBitmap(OkGlyph());
  okButton->SetBitmapDisabled(OkGlyphDisabled());
  anchor(okButton, layout::kOkButton);

  // Docked at the bottom by PlaceControls, not by the frame, so that the client
  // area holds it as designed.
  messageStrip = new wxStatusBar(this, wxID_ANY, wxSTB_SIZEGRIP | wxFULL_REPAINT_ON_RESIZE,
                                 "messageStrip");
  messageStrip->SetFont(font);
  // A bar of its own colour, not the window's.
  messageStrip->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNFACE));
  messageStrip->SetForegroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNTEXT));
  messageStrip->SetFieldsCount(1);

  currentEntryStrip = new StatusStrip(background, "currentEntryStrip", {},
                                      at(layout::kCurrentEntryStrip),
                                      sized(layout::kCurrentEntryStrip));
  anchor(currentEntryStrip, layout::kCurrentEntryStrip);

  copyCountsStrip = new StatusStrip(background, "copyCountsStrip", panels,
                                    at(layout::kCopyCountsStrip), sized(layout::kCopyCountsStrip));
  anchor(copyCountsStrip, layout::kCopyCountsStrip);

  destinationStrip = new StatusStrip(background, "destinationStrip", {},
                                     at(layout::kDestinationStrip),
                                     sized(layout::kDestinationStrip));
  anchor(destinationStrip, layout::kDestinationStrip);

  fileBar = new wxGauge(background, wxID_ANY, 100, at(layout::kFileBar), sized(layout::kFileBar),
                        wxGA_HORIZONTAL | wxGA_SMOOTH, wxDefaultValidator, "fileBar");
  anchor(fileBar, layout::kFileBar);
  fileBar->Hide();
}

// Anchors: every control keeps its distance to the edges it is anchored to. The
// picture fills the client area above the message strip, which spans the bottom.
void WxJobWindow::PlaceControls() {
  if (background == nullptr || messageStrip == nullptr) return;
  const wxSize client = GetClientSize();
  const int stripHeight = layout::kMessageStripHeight;
  const int width = std::max(client.x, 1);
  const int height = std::max(client.y, stripHeight + 1);
  background->SetSize(0, 0, width, height - stripHeight);
  messageStrip->SetSize(0, height - stripHeight, width, stripHeight);
  const int grownWide = width - layout::kClientWidth;
  const int grownHigh = height - layout::kClientHeight;
  for (const Anchored& a : anchored_) {
    a.control->SetSize(a.design.x, a.design.y + (a.bottom ? grownHigh : 0),
                       a.design.width + (a.right ? grownWide : 0), a.design.height);
  }
}

void WxJobWindow::OnResize(wxSizeEvent&) {
  PlaceControls();
  Report(running_ ? "running" : "finished");
}

// Centred in the work area of the monitor nearest to the initial place, but
// never above or left of that area.
void WxJobWindow::CentreInWorkArea() {
  const wxRect area = NearestDisplay(kInitialPlace).GetClientArea();
  const wxSize outer = GetSize();
  const int left = std::max(area.x, area.x + (area.width - outer.x) / 2);
  const int top = std::max(area.y, area.y + (area.height - outer.y) / 2);
  Move(left, top);
}

void WxJobWindow::Prepare() {
  SetTitle(layout::kCaption);
  // The designed outer size is the client size plus the frame of one particular
  // system; here the window manager adds its own frame, so the client size is
  // what is set, and it is also the smallest. There is no largest.
  SetClientSize(layout::kClientWidth, layout::kClientHeight);
  SetMinClientSize(wxSize(layout::kClientWidth, layout::kClientHeight));
  running_ = true;
}

int WxJobWindow::FinishAndWait(bool hadErrors) {
  running_ = false;
  FlushDisplay();
  ShowAgainAfterErrors(hadErrors);
  Report("finished");
  // A clean run ends the program at once; otherwise the window waits for OK.
  endEventLoop_(!hadErrors);
  return hadErrors ? 1 : 0;
}

// A window closed during the run was only hidden; after a run with errors it is
// shown again where it was, to wait for OK.
void WxJobWindow::ShowAgainAfterErrors(bool hadErrors) {
  if (!hiddenDuringRun_ || !hadErrors) return;
  Move(placeBeforeHiding_);
  Show();
  FocusVisibleButton();
}

void WxJobWindow::OnOk(wxCommandEvent&) { Close(); }

// The running pass notices the request at its next look at the events.
void WxJobWindow::OnAbort(wxCommandEvent&) {
  abortRequested_ = true;
  Report("running");
}

// While the job runs the window does not yet count as the program's main window:
// closing it only hides it and the job goes on unseen. Afterwards closing ends
// the program like OK.
void WxJobWindow::OnClose(wxCloseEvent& event) {
  if (running_ && event.CanVeto()) {
    event.Veto();
    placeBeforeHiding_ = GetPosition();
    hiddenDuringRun_ = true;
    Hide();
    Report("running");
    return;
  }
  Destroy();
}

void WxJobWindow::SetPanelText(PanelStrip strip, int panel, const std::string& text) {
  if (panel < 0 || panel >= layout::kPanelCount) return;
  panelTexts_[strip == PanelStrip::kSurvey ? 0 : 1][panel] = text;
  displayChanged_ = true;
}

void WxJobWindow::SetStripText(TextStrip strip, const std::string& text) {
  stripTexts_[static_cast<int>(strip)] = text;
  displayChanged_ = true;
}

void WxJobWindow::SetBarMinimum(JobBar bar, std::int64_t value) {
  barValues_[BarIndex(bar)].minimum = value;
  displayChanged_ = true;
}

void WxJobWindow::SetBarMaximum(JobBar bar, std::int64_t value) {
  barValues_[BarIndex(bar)].maximum = value;
  displayChanged_ = true;
}

void WxJobWindow::SetBarPosition(JobBar bar, std::int64_t value) {
  barValues_[BarIndex(bar)].position = value;
  displayChanged_ = true;
}

// Called for every file; only the first call changes anything.
void WxJobWindow::ShowFileBar() {
  if (fileBar->IsShown()) return;
  PushBar(fileBar, barValues_[1]);
  fileBar->Show();
  Report("running");
}

void WxJobWindow::SetButtonVisible(JobButton button, bool visible) {
  (button == JobButton::kAbort ? abortButton : okButton)->Show(visible);
  LayOutNow(this);
  FocusVisibleButton();
  Report(running_ ? "running" : "finished");
}

// The message strip shows the failures as one line, cut off at the window's
// edge. Its tooltip lists the first ones, one per line, and a double-click
// opens the whole list as a text of its own, to read, scroll and copy from.
void WxJobWindow::ShowFailureList(const std::vector<std::string>& lines) {
  failureLines_ = lines;
  wxString tip;
  for (std::size_t i = 0; i < lines.size() && i < kTooltipLines; ++i) {
    tip += wxString::FromUTF8(lines[i]) + "\n";
  }
  if (lines.size() > kTooltipLines) {
    tip += wxString::Format("... %zu failures in all.\n", lines.size());
  }
  tip += "Double-click to read and copy the whole list.";
  messageStrip->SetToolTip(tip);
  messageStrip->Bind(wxEVT_LEFT_DCLICK, &WxJobWindow::OpenFailureList, this);
}

void WxJobWindow::OpenFailureList(wxMouseEvent&) {
  if (failureListText_ != nullptr) {
    wxGetTopLevelParent(failureListText_)->Raise();
    return;
  }
  auto* dialog = new wxDialog(this, wxID_ANY, "tervik: failures", wxDefaultPosition,
                              wxSize(640, 400), wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER,
                              "failureList");
  wxString text;
  for (const std::string& line : failureLines_) text += wxString::FromUTF8(line) + "\n";
  failureListText_ = new wxTextCtrl(dialog, wxID_ANY, text, wxDefaultPosition, wxDefaultSize,
                                    wxTE_MULTILINE | wxTE_READONLY | wxTE_DONTWRAP | wxHSCROLL,
                                    wxDefaultValidator, "failureListText");
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(failureListText_, 1, wxEXPAND | wxALL, 8);
  sizer->Add(dialog->CreateButtonSizer(wxCLOSE), 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 8);
  dialog->SetSizer(sizer);
  dialog->SetEscapeId(wxID_CLOSE);
  dialog->Bind(wxEVT_BUTTON, [dialog](wxCommandEvent&) { dialog->Close(); }, wxID_CLOSE);
  dialog->Bind(wxEVT_CLOSE_WINDOW, [this, dialog](wxCloseEvent&) {
    failureListText_ = nullptr;
    dialog->Destroy();
    Report("finished");
  });
  dialog->Show();
  Report("finished");
}

// Keyboard focus is on the Abort button while it is offered, else on OK, so that
// Enter or Space presses the button that is there.
void WxJobWindow::FocusVisibleButton() {
  if (abortButton->IsShown()) {
    abortButton->SetFocus();
  } else if (okButton->IsShown()) {
    okButton->SetFocus();
  }
}

void WxJobWindow::ShowAndRepaint() {
  if (!placed_) {
    CentreInWorkArea();
    placed_ = true;
  }
  FlushDisplay();
  Show();
  Raise();
  FocusVisibleButton();
  // Waits (briefly) until the window is on the screen, so that it is seen before
  // the job starts working.
  const Clock::time_point giveUp = Clock::now() + kFirstPaintWait;
  const bool never = false;
  while (!background->Painted() && Clock::now() < giveUp) {
    ProcessWaitingEvents(never);
    if (!background->Painted()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Report("running");
  // Only one of the two buttons is ever seen, in the Abort button's place.
  for (Anchored& a : anchored_) {
    if (a.control == okButton) a.design.x = layout::kAbortButton.left;
  }
  PlaceControls();
  LayOutNow(this);
}

bool WxJobWindow::ProcessEventsAndCheckAbort() {
  const Clock::time_point now = Clock::now();
  if (now < nextEventCheck_) return abortRequested_;
  nextEventCheck_ = now + kEventInterval;
  if (displayChanged_ && now >= nextFlush_) {
    nextFlush_ = now + kFlushInterval;
    FlushDisplay();
  }
  ProcessWaitingEvents(abortRequested_);
  return abortRequested_;
}

// Hands what the job asked to show to the controls; each control then repaints
// only what changed, with the next paint.
void WxJobWindow::FlushDisplay() {
  if (!displayChanged_) return;
  displayChanged_ = false;
  StatusStrip* const panelStrips[] = {surveyStrip, copyCountsStrip};
  for (int strip = 0; strip < 2; ++strip) {
    for (int panel = 0; panel < layout::kPanelCount; ++panel) {
      panelStrips[strip]->SetCellText(panel, panelTexts_[strip][panel]);
    }
  }
  currentEntryStrip->SetCellText(0, stripTexts_[0]);
  destinationStrip->SetCellText(0, stripTexts_[1]);
  const wxString messages = wxString::FromUTF8(stripTexts_[2]);
  if (messageStrip->GetStatusText() != messages) messageStrip->SetStatusText(messages);
  PushBar(overallBar, barValues_[0]);
  if (fileBar->IsShown()) PushBar(fileBar, barValues_[1]);
  Report(running_ ? "running" : "finished");
}

// The gauge counts from 0; the job's range is shifted onto it, and a position
// outside the range shows as the nearer end.
void WxJobWindow::PushBar(wxGauge* gauge, const BarValues& values) {
  const std::int64_t span = std::max<std::int64_t>(values.maximum - values.minimum, 0);
  const std::int64_t position = std::clamp<std::int64_t>(values.position - values.minimum, 0, span);
  // An empty range shows an empty bar.
  const int range = span > 0 ? static_cast<int>(std::min<std::int64_t>(span, INT32_MAX)) : 1;
  const int value = span > 0 ? static_cast<int>(std::min<std::int64_t>(position, range)) : 0;
  if (gauge->GetRange() == range && gauge->GetValue() == value) return;
  gauge->SetRange(range);
  gauge->SetValue(value);
  // GTK sometimes leaves the last value unpainted unless asked again.
  gauge->Refresh();
}

// The test hook: what the controls show, read back from the controls themselves.
void WxJobWindow::Report(const char* phase) {
  if (!report_.Enabled()) return;
  std::string text;
  const auto line = [&](const std::string& key, const wxString& value) {
    text += key + "=" + value.ToStdString(wxConvUTF8) + "\n";
  };
  const auto control = [&](wxWindow* window) {
    const std::string name = window->GetName().ToStdString();
    line(name + ".rect", RectText(window->GetRect()));
    line(name + ".shown", window->IsShown() ? "1" : "0");
  };
  line("phase", phase);
  line("shown", IsShown() ? "1" : "0");
  line("xid", wxString::Format("%lu", NativeWindowId(this)));
  line("caption", GetTitle());
  line("client", wxString::Format("%d,%d", GetClientSize().x, GetClientSize().y));
  line("min_client", wxString::Format("%d,%d", GetMinClientSize().x, GetMinClientSize().y));
  wxWindow* focus = FindFocus();
  line("focus", focus != nullptr ? focus->GetName() : wxString("none"));
  line("abortRequested", abortRequested_ ? "1" : "0");
  control(background);
  for (StatusStrip* strip : {surveyStrip, currentEntryStrip, copyCountsStrip, destinationStrip}) {
    control(strip);
    for (int cell = 0; cell < strip->CellCount(); ++cell) {
      line(strip->GetName().ToStdString() + ".text" + std::to_string(cell), strip->CellText(cell));
    }
  }
  control(messageStrip);
  line("messageStrip.text0", messageStrip->GetStatusText());
  wxToolTip* tip = messageStrip->GetToolTip();
  // One report line: the tooltip's line ends shown as " | ".
  wxString tipText = tip != nullptr ? tip->GetTip() : wxString();
  tipText.Replace("\n", " | ");
  line("messageStrip.tooltip", tipText);
  line("failureList.shown", failureListText_ != nullptr ? "1" : "0");
  if (failureListText_ != nullptr) {
    // What the text holds, line by line, as a user would select and copy it.
    const int lines = failureListText_->GetNumberOfLines();
    int shownLines = 0;
    for (int i = 0; i < lines; ++i) {
      const wxString lineText = failureListText_->GetLineText(i);
      if (lineText.empty()) continue;
      line("failureList.line" + std::to_string(shownLines++), lineText);
    }
    line("failureList.lines", wxString::Format("%d", shownLines));
    line("failureList.xid",
         wxString::Format("%lu", NativeWindowId(wxGetTopLevelParent(failureListText_))));
  }
  for (wxGauge* gauge : {overallBar, fileBar}) {
    control(gauge);
    line(gauge->GetName().ToStdString() + ".value",
         wxString::Format("%d/%d", gauge->GetValue(), gauge->GetRange()));
  }
  control(abortButton);
  control(okButton);
  report_.Write(text);
}
