#include "window/wx_job_window.h"

#include <wx/button.h>
#include <wx/display.h>
#include <wx/gauge.h>
#include <wx/settings.h>
#include <wx/statusbr.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "window/wx_art.h"
#include "window/wx_background_picture.h"
#include "window/wx_gtk_events.h"
#include "window/wx_status_strip.h"

TtervikDlg* tervikDlg = nullptr;

namespace {

// The window as designed, in pixels at 96 dpi.
constexpr int kDesignWidth = 575;   // client area
constexpr int kDesignHeight = 204;  // client area, the bottom bar included
constexpr int kInfobarHeight = 19;
constexpr int kPanelWidth = 100;  // of every panel but the last
constexpr int kPanelCount = 5;
const wxPoint kDesignPlace(376, 429);  // decides at most the monitor

// Events are looked at every 2 ms; reading the clock is what the other calls cost.
constexpr auto kPumpInterval = std::chrono::milliseconds(2);
// Texts and bars are handed to the controls about 10 times a second: enough to
// follow, and painting 30 times a second took 3 % of a copy of small files.
constexpr auto kFlushInterval = std::chrono::milliseconds(100);
// How long showing the window waits for its first paint.
constexpr auto kFirstPaintWait = std::chrono::milliseconds(500);

const char* const kCaption = "tervik.2012: ostbrinko, 090417KT";

wxString FromNative(const NativeString& text) { return wxString::FromUTF8(DisplayUtf8(text)); }

int BarIndex(ProgressBar bar) { return bar == ProgressBar::kProgressBar1 ? 0 : 1; }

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

TtervikDlg::TtervikDlg(FileSystemPort& fs, std::vector<NativeString> arguments)
    : wxFrame(nullptr, wxID_ANY, "tervik ", wxDefaultPosition, wxDefaultSize,
              wxDEFAULT_FRAME_STYLE & ~wxMAXIMIZE_BOX, "tervikDlg"),
      job(*this, fs, std::move(arguments)) {
  SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_INACTIVECAPTIONTEXT));
  SetForegroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOWTEXT));
  SetFont(wxFont(wxFontInfo(8).Family(wxFONTFAMILY_SWISS)));
  SetIcon(ProgramIcon());
  LetProgressBarsFillTheirHeight();
  BuildControls();
  SetClientSize(kDesignWidth, kDesignHeight);
  PlaceControls();

  Bind(wxEVT_CLOSE_WINDOW, &TtervikDlg::FormClose, this);
  Bind(wxEVT_SIZE, &TtervikDlg::FormResize, this);
  abortButton->Bind(wxEVT_BUTTON, &TtervikDlg::abortButtonClick, this);
  okButton->Bind(wxEVT_BUTTON, &TtervikDlg::okButtonClick, this);
}

// The controls in their creation order, which is also their stacking order where
// two of them overlap (StatusBar3 over StatusBar1, StatusBar4 over StatusBar2).
void TtervikDlg::BuildControls() {
  const wxFont font = GetFont();
  const auto anchor = [&](wxWindow* control, const wxRect& design, bool right, bool bottom) {
    control->SetFont(font);
    anchored_.push_back({control, design, right, bottom});
  };
  const std::vector<int> panels(kPanelCount - 1, kPanelWidth);

  Image1 = new BackgroundPicture(this, "Image1", BackgroundTexture(), wxPoint(0, 0),
                                 wxSize(kDesignWidth, kDesignHeight - kInfobarHeight));
  Image1->SetFont(font);

  abortButton = new wxButton(Image1, wxID_ANY, "Abort", wxPoint(16, 132), wxSize(97, 45), 0,
                             wxDefaultValidator, "abortButton");
  abortButton->SetBitmap(AbortGlyph());
  abortButton->SetBitmapDisabled(AbortGlyphDisabled());
  anchor(abortButton, {16, 132, 97, 45}, false, true);

  ProgressBar1 = new wxGauge(Image1, wxID_ANY, 100, wxPoint(16, 104), wxSize(541, 17),
                             wxGA_HORIZONTAL | wxGA_SMOOTH, wxDefaultValidator, "ProgressBar1");
  anchor(ProgressBar1, {16, 104, 541, 17}, true, false);

  StatusBar1 = new StatusStrip(Image1, "StatusBar1", panels, wxPoint(16, 13), wxSize(543, 19));
  anchor(StatusBar1, {16, 13, 543, 19}, true, false);

  okButton = new wxButton(Image1, wxID_ANY, "OK", wxPoint(120, 132), wxSize(97, 45), 0,
                          wxDefaultValidator, "okButton");
  okButton->SetBitmap(OkGlyph());
  okButton->SetBitmapDisabled(OkGlyphDisabled());
  anchor(okButton, {120, 132, 97, 45}, false, true);

  // Docked at the bottom by PlaceControls, not by the frame, so that the client
  // area holds it as designed.
  infobar = new wxStatusBar(this, wxID_ANY, wxSTB_SIZEGRIP | wxFULL_REPAINT_ON_RESIZE, "infobar");
  infobar->SetFont(font);
  // A bar of its own colour, not the window's.
  infobar->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNFACE));
  infobar->SetForegroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNTEXT));
  infobar->SetFieldsCount(1);

  StatusBar2 = new StatusStrip(Image1, "StatusBar2", {}, wxPoint(16, 77), wxSize(543, 19));
  anchor(StatusBar2, {16, 77, 543, 19}, true, false);

  StatusBar3 = new StatusStrip(Image1, "StatusBar3", panels, wxPoint(16, 29), wxSize(543, 19));
  anchor(StatusBar3, {16, 29, 543, 19}, true, false);

  StatusBar4 = new StatusStrip(Image1, "StatusBar4", {}, wxPoint(16, 61), wxSize(543, 19));
  anchor(StatusBar4, {16, 61, 543, 19}, true, false);

  ProgressBar2 = new wxGauge(Image1, wxID_ANY, 100, wxPoint(240, 136), wxSize(317, 17),
                             wxGA_HORIZONTAL | wxGA_SMOOTH, wxDefaultValidator, "ProgressBar2");
  anchor(ProgressBar2, {240, 136, 317, 17}, true, false);
  ProgressBar2->Hide();
}

// Anchors: every control keeps its distance to the edges it is anchored to. The
// picture fills the client area above the bottom bar, which spans the bottom.
void TtervikDlg::PlaceControls() {
  if (Image1 == nullptr || infobar == nullptr) return;
  const wxSize client = GetClientSize();
  const int width = std::max(client.x, 1);
  const int height = std::max(client.y, kInfobarHeight + 1);
  Image1->SetSize(0, 0, width, height - kInfobarHeight);
  infobar->SetSize(0, height - kInfobarHeight, width, kInfobarHeight);
  const int grownWide = width - kDesignWidth;
  const int grownHigh = height - kDesignHeight;
  for (const Anchored& a : anchored_) {
    a.control->SetSize(a.design.x, a.design.y + (a.bottom ? grownHigh : 0),
                       a.design.width + (a.right ? grownWide : 0), a.design.height);
  }
}

void TtervikDlg::FormResize(wxSizeEvent&) {
  PlaceControls();
  Report(running_ ? "running" : "finished");
}

// Centred in the work area of the monitor nearest to the designed place, but
// never above or left of that area.
void TtervikDlg::CentreInWorkArea() {
  const wxRect area = NearestDisplay(kDesignPlace).GetClientArea();
  const wxSize outer = GetSize();
  const int left = std::max(area.x, area.x + (area.width - outer.x) / 2);
  const int top = std::max(area.y, area.y + (area.height - outer.y) / 2);
  Move(left, top);
}

void TtervikDlg::FormCreate() {
  // 1. Caption.
  SetTitle(kCaption);
  // 2. Size and its lower limit, no upper one. The designed outer size is the
  // client size plus the frame of one particular system; here the window manager
  // adds its own frame, so the client size is what is set.
  SetClientSize(kDesignWidth, kDesignHeight);
  SetMinClientSize(wxSize(kDesignWidth, kDesignHeight));
  // 3. The whole job.
  running_ = true;
  job.RunCopyJob();
  running_ = false;
  FlushDisplay();
  RunJobUnseenOrSeen();
  // 4. A clean run ends the program; otherwise the window waits for OK.
  terminateRequested_ = !job.itserror;
  Report("finished");
}

// A window closed during the run was only hidden; after a run with errors it is
// shown again where it was, to wait for OK.
void TtervikDlg::RunJobUnseenOrSeen() {
  if (!hiddenDuringRun_ || !job.itserror) return;
  Move(placeBeforeHiding_);
  Show();
  FocusVisibleButton();
}

void TtervikDlg::okButtonClick(wxCommandEvent&) { Close(); }

void TtervikDlg::abortButtonClick(wxCommandEvent&) { job.abortButtonClick(); }

// While the job runs the window does not yet count as the program's main window:
// closing it only hides it and the job goes on unseen. Afterwards closing ends
// the program like OK.
void TtervikDlg::FormClose(wxCloseEvent& event) {
  if (running_ && event.CanVeto()) {
    event.Veto();
    placeBeforeHiding_ = GetPosition();
    hiddenDuringRun_ = true;
    Hide();
    Report("running");
    return;
  }
  FormDestroy();
  Destroy();
}

void TtervikDlg::SetPanelText(PanelBar bar, int panel, const NativeString& text) {
  if (panel < 0 || panel >= kPanelCount) return;
  panelTexts_[bar == PanelBar::kStatusBar1 ? 0 : 1][panel] = text;
  displayChanged_ = true;
}

void TtervikDlg::SetSimpleText(TextBar bar, const NativeString& text) {
  simpleTexts_[static_cast<int>(bar)] = text;
  displayChanged_ = true;
}

void TtervikDlg::SetBarMinimum(ProgressBar bar, std::int64_t value) {
  barValues_[BarIndex(bar)].minimum = value;
  displayChanged_ = true;
}

void TtervikDlg::SetBarMaximum(ProgressBar bar, std::int64_t value) {
  barValues_[BarIndex(bar)].maximum = value;
  displayChanged_ = true;
}

void TtervikDlg::SetBarPosition(ProgressBar bar, std::int64_t value) {
  barValues_[BarIndex(bar)].position = value;
  displayChanged_ = true;
}

// Called for every file; only the first call changes anything.
void TtervikDlg::ShowProgressBar2() {
  if (ProgressBar2->IsShown()) return;
  PushBar(ProgressBar2, barValues_[1]);
  ProgressBar2->Show();
  Report("running");
}

void TtervikDlg::SetButtonVisible(JobButton button, bool visible) {
  (button == JobButton::kAbort ? abortButton : okButton)->Show(visible);
  LayOutNow(this);
  FocusVisibleButton();
  Report(running_ ? "running" : "finished");
}

int TtervikDlg::AbortButtonLeft() const {
  for (const Anchored& a : anchored_) {
    if (a.control == abortButton) return a.design.x;
  }
  return 16;
}

void TtervikDlg::SetOkButtonLeft(int left) {
  for (Anchored& a : anchored_) {
    if (a.control == okButton) a.design.x = left;
  }
  PlaceControls();
  LayOutNow(this);
}

// Keyboard focus is on the Abort button while it is offered, else on OK, so that
// Enter or Space presses the button that is there.
void TtervikDlg::FocusVisibleButton() {
  if (abortButton->IsShown()) {
    abortButton->SetFocus();
  } else if (okButton->IsShown()) {
    okButton->SetFocus();
  }
}

void TtervikDlg::ShowAndRepaint() {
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
  while (!Image1->Painted() && Clock::now() < giveUp) {
    ProcessWaitingEvents(never);
    if (!Image1->Painted()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Report("running");
}

void TtervikDlg::PumpEvents() {
  const Clock::time_point now = Clock::now();
  if (now < nextPump_) return;
  nextPump_ = now + kPumpInterval;
  if (displayChanged_ && now >= nextFlush_) {
    nextFlush_ = now + kFlushInterval;
    FlushDisplay();
  }
  ProcessWaitingEvents(job.abortDo);
}

// Hands what the job asked to show to the controls; each control then repaints
// only what changed, with the next paint.
void TtervikDlg::FlushDisplay() {
  if (!displayChanged_) return;
  displayChanged_ = false;
  StatusStrip* const panelBars[] = {StatusBar1, StatusBar3};
  for (int bar = 0; bar < 2; ++bar) {
    for (int panel = 0; panel < kPanelCount; ++panel) {
      panelBars[bar]->SetCellText(panel, DisplayUtf8(panelTexts_[bar][panel]));
    }
  }
  StatusBar2->SetCellText(0, DisplayUtf8(simpleTexts_[0]));
  StatusBar4->SetCellText(0, DisplayUtf8(simpleTexts_[1]));
  const wxString bottom = FromNative(simpleTexts_[2]);
  if (infobar->GetStatusText() != bottom) infobar->SetStatusText(bottom);
  PushBar(ProgressBar1, barValues_[0]);
  if (ProgressBar2->IsShown()) PushBar(ProgressBar2, barValues_[1]);
  Report(running_ ? "running" : "finished");
}

// The gauge counts from 0; the job's range is shifted onto it, and a position
// outside the range shows as the nearer end.
void TtervikDlg::PushBar(wxGauge* gauge, const BarValues& values) {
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
void TtervikDlg::Report(const char* phase) {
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
  control(Image1);
  for (StatusStrip* strip : {StatusBar1, StatusBar2, StatusBar3, StatusBar4}) {
    control(strip);
    for (int cell = 0; cell < strip->CellCount(); ++cell) {
      line(strip->GetName().ToStdString() + ".text" + std::to_string(cell), strip->CellText(cell));
    }
  }
  control(infobar);
  line("infobar.text0", infobar->GetStatusText());
  for (wxGauge* gauge : {ProgressBar1, ProgressBar2}) {
    control(gauge);
    line(gauge->GetName().ToStdString() + ".value",
         wxString::Format("%d/%d", gauge->GetValue(), gauge->GetRange()));
  }
  control(abortButton);
  control(okButton);
  report_.Write(text);
}
