#include "window/wx/job_window.h"

#include <wx/button.h>
#include <wx/dcclient.h>
#include <wx/dialog.h>
#include <wx/display.h>
#include <wx/gauge.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/statusbr.h>
#include <wx/textctrl.h>
#include <wx/tooltip.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <thread>
#include <utility>

#include "window/middle_cut.h"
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

// The height of a progress bar's trough, at 96 dpi: the bar less GTK's frame.
constexpr int kBarTroughHeight = 13;

int BarIndex(JobBar bar) { return bar == JobBar::kOverall ? 0 : 1; }

// The most failures the message strip's tooltip lists before it points to the
// whole list; fewer where the screen has no room for them.
constexpr std::size_t kTooltipLines = 15;
// A failure in the tooltip is cut to one line of at most this many average
// characters: GTK wraps a tooltip's lines at 70, and a wrapped line would take
// rows the count and the hint below need. Two less, for the rounding of widths.
constexpr int kTooltipLineCharacters = 68;
// What a tooltip adds around its text (frame, padding) and the distance it keeps
// from the pointer: rows of its text and pixels, allowed generously.
constexpr int kTooltipChromeRows = 2;
constexpr int kTooltipPointerDistance = 32;
// The failure list's text: how wide it grows at most, in average characters, and
// how much of the screen it may take.
constexpr int kListLineCharacters = 100;
constexpr int kListLeastCharacters = 50;
constexpr double kListScreenShare = 0.8;
// Around the list's text and its button row, in the window's pixels.
constexpr int kListMargin = 8;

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
  dpi_ = TextDpi();
  contentScale_ = GetContentScaleFactor();
  glyphArtSize_ =
      GlyphArtSize(static_cast<int>(std::lround(Scaled(layout::kGlyphSize) * contentScale_)));
  LetProgressBarsFillTheirHeight(Scaled(kBarTroughHeight));
  BuildControls();
  SetClientSize(ScaledClientSize());
  PlaceControls();

  Bind(wxEVT_CLOSE_WINDOW, &WxJobWindow::OnClose, this);
  Bind(wxEVT_SIZE, &WxJobWindow::OnResize, this);
  abortButton->Bind(wxEVT_BUTTON, &WxJobWindow::OnAbort, this);
  okButton->Bind(wxEVT_BUTTON, &WxJobWindow::OnOk, this);
}

int WxJobWindow::Scaled(int pixels) const { return layout::ScaledToDpi(pixels, dpi_); }

wxSize WxJobWindow::ScaledClientSize() const {
  return wxSize(Scaled(layout::kClientWidth), Scaled(layout::kClientHeight));
}

// The controls in their creation order, which is also their stacking order where
// two of them overlap.
void WxJobWindow::BuildControls() {
  const wxFont font = GetFont();
  const auto anchor = [&](wxWindow* control, const layout::Place& place) {
    control->SetFont(font);
    anchored_.push_back({control, RectOf(place), place.widens, place.movesDown});
  };
  const auto at = [&](const layout::Place& place) {
    return wxPoint(Scaled(place.left), Scaled(place.top));
  };
  const auto sized = [&](const layout::Place& place) {
    return wxSize(Scaled(place.width), Scaled(place.height));
  };
  // Each panel's right edge where the design's would be, rounded once.
  std::vector<int> panels;
  for (int panel = 0; panel + 1 < layout::kPanelCount; ++panel) {
    panels.push_back(Scaled((panel + 1) * layout::kPanelWidth) -
                     Scaled(panel * layout::kPanelWidth));
  }
  using Overflow = StatusStrip::Overflow;

  background = new BackgroundPicture(
      this, "background", BackgroundTexture(), wxPoint(0, 0),
      wxSize(Scaled(layout::kClientWidth),
             Scaled(layout::kClientHeight) - Scaled(layout::kMessageStripHeight)));
  background->SetFont(font);

  abortButton = new wxButton(background, wxID_ANY, "Abort", at(layout::kAbortButton),
                             sized(layout::kAbortButton), 0, wxDefaultValidator, "abortButton");
  abortButton->SetBitmap(AbortGlyph(glyphArtSize_, contentScale_));
  abortButton->SetBitmapDisabled(AbortGlyphDisabled(glyphArtSize_, contentScale_));
  anchor(abortButton, layout::kAbortButton);

  overallBar = new wxGauge(background, wxID_ANY, 100, at(layout::kOverallBar),
                           sized(layout::kOverallBar), wxGA_HORIZONTAL | wxGA_SMOOTH,
                           wxDefaultValidator, "overallBar");
  anchor(overallBar, layout::kOverallBar);

  surveyStrip = new StatusStrip(background, "surveyStrip", panels, at(layout::kSurveyStrip),
                                sized(layout::kSurveyStrip), dpi_, Overflow::kClip);
  anchor(surveyStrip, layout::kSurveyStrip);

  okButton = new wxButton(background, wxID_ANY, "OK", at(layout::kOkButton),
                          sized(layout::kOkButton), 0, wxDefaultValidator, "okButton");
  okButton->SetBitmap(OkGlyph(glyphArtSize_, contentScale_));
  okButton->SetBitmapDisabled(OkGlyphDisabled(glyphArtSize_, contentScale_));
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

  currentEntryStrip =
      new StatusStrip(background, "currentEntryStrip", {}, at(layout::kCurrentEntryStrip),
                      sized(layout::kCurrentEntryStrip), dpi_, Overflow::kCutInMiddle);
  anchor(currentEntryStrip, layout::kCurrentEntryStrip);

  copyCountsStrip =
      new StatusStrip(background, "copyCountsStrip", panels, at(layout::kCopyCountsStrip),
                      sized(layout::kCopyCountsStrip), dpi_, Overflow::kClip);
  anchor(copyCountsStrip, layout::kCopyCountsStrip);

  destinationStrip =
      new StatusStrip(background, "destinationStrip", {}, at(layout::kDestinationStrip),
                      sized(layout::kDestinationStrip), dpi_, Overflow::kCutInMiddle);
  anchor(destinationStrip, layout::kDestinationStrip);

  fileBar = new wxGauge(background, wxID_ANY, 100, at(layout::kFileBar), sized(layout::kFileBar),
                        wxGA_HORIZONTAL | wxGA_SMOOTH, wxDefaultValidator, "fileBar");
  anchor(fileBar, layout::kFileBar);
  fileBar->Hide();
}

// Anchors: every control keeps its distance to the edges it is anchored to. The
// picture fills the client area above the message strip, which spans the bottom.
// Places and sizes are the design's at the window's scale, each rounded on its
// own as the Win32 window rounds them.
void WxJobWindow::PlaceControls() {
  if (background == nullptr || messageStrip == nullptr) return;
  const wxSize client = GetClientSize();
  const wxSize designed = ScaledClientSize();
  const int stripHeight = Scaled(layout::kMessageStripHeight);
  const int width = std::max(client.x, 1);
  const int height = std::max(client.y, stripHeight + 1);
  background->SetSize(0, 0, width, height - stripHeight);
  messageStrip->SetSize(0, height - stripHeight, width, stripHeight);
  const int grownWide = width - designed.x;
  const int grownHigh = height - designed.y;
  for (const Anchored& a : anchored_) {
    a.control->SetSize(Scaled(a.design.x), Scaled(a.design.y) + (a.bottom ? grownHigh : 0),
                       Scaled(a.design.width) + (a.right ? grownWide : 0), Scaled(a.design.height));
  }
  // Where two strips overlap, the one made later is drawn over the other's
  // edge; that one keeps its text clear of it.
  StatusStrip* const stacked[] = {surveyStrip, currentEntryStrip, copyCountsStrip,
                                  destinationStrip};
  for (std::size_t below = 0; below < std::size(stacked); ++below) {
    const wxRect under = stacked[below]->GetRect();
    int top = 0, bottom = 0;
    for (std::size_t above = below + 1; above < std::size(stacked); ++above) {
      const wxRect over = stacked[above]->GetRect();
      if (!over.Intersects(under)) continue;
      if (over.y <= under.y) top = std::max(top, over.GetBottom() + 1 - under.y);
      if (over.GetBottom() >= under.GetBottom()) {
        bottom = std::max(bottom, under.GetBottom() + 1 - over.y);
      }
    }
    stacked[below]->SetCoveredRows(top, bottom);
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
  SetClientSize(ScaledClientSize());
  SetMinClientSize(ScaledClientSize());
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
  messageStrip->SetToolTip(FailureTooltip());
  messageStrip->Bind(wxEVT_LEFT_DCLICK, &WxJobWindow::OpenFailureList, this);
  // Where the window is decides the room; it may have been moved since.
  messageStrip->Bind(wxEVT_ENTER_WINDOW, [this](wxMouseEvent& event) {
    const wxString tip = FailureTooltip();
    wxToolTip* shown = messageStrip->GetToolTip();
    if (shown == nullptr || shown->GetTip() != tip) {
      messageStrip->SetToolTip(tip);
      Report(running_ ? "running" : "finished");
    }
    event.Skip();
  });
}

// The tooltip stays within the screen, whatever the scale and however long the
// lines: each failure takes one row, its path cut in the middle where the line
// is too long so that its name and reason still show, and there are only as
// many as there are rows for. The count and the hint always have their rows.
// GTK puts a tooltip below the pointer, or above it where only that side has
// room, and otherwise lets it run off the screen: the room is that of the
// larger side of the strip.
wxString WxJobWindow::FailureTooltip() const {
  wxClientDC dc(messageStrip);
  // A tooltip shows in the desktop's own font, not the window's.
  dc.SetFont(wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT));
  const wxRect screen = wxDisplay(this).GetClientArea();
  const wxRect strip = messageStrip->GetScreenRect();
  const int above = strip.y - screen.y;
  const int below = screen.GetBottom() - strip.GetBottom();
  const int rowHeight = std::max(dc.GetCharHeight(), 1);
  const std::size_t rows = static_cast<std::size_t>(std::max(
      (std::max(above, below) - kTooltipPointerDistance) / rowHeight - kTooltipChromeRows, 0));
  const int rowWidth = std::min(TooltipWrapWidth(kTooltipLineCharacters), screen.width * 3 / 4);
  const TextWidth widthOf = [&dc](std::string_view piece) {
    return dc.GetTextExtent(wxString::FromUTF8(piece.data(), piece.size())).x;
  };
  // The hint's row is always kept; the count's only when failures are left out.
  const std::size_t all = failureLines_.size();
  const std::size_t shown = all <= kTooltipLines && all + 1 <= rows
                                ? all
                                : std::min(kTooltipLines, rows >= 2 ? rows - 2 : 0);
  wxString tip;
  for (std::size_t i = 0; i < shown; ++i) {
    tip += wxString::FromUTF8(CutInMiddle(failureLines_[i], rowWidth, widthOf)) + "\n";
  }
  if (shown < failureLines_.size()) {
    tip += wxString::Format("... %zu failures in all.\n", failureLines_.size());
  }
  tip += "Double-click to read and copy the whole list.";
  return tip;
}

namespace {

// How the failure list's text is set, in pixels of its font.
struct ListText {
  int charWidth, rowHeight;
  int indent;   // of a failure's further rows: under what follows its "fel: "
  int spacing;  // after each failure, and at the text's left
};

ListText MeasureListText(wxWindow* text) {
  wxClientDC dc(text);
  dc.SetFont(text->GetFont());
  const int rowHeight = std::max(dc.GetCharHeight(), 1);
  return {std::max(dc.GetCharWidth(), 1), rowHeight, dc.GetTextExtent("fel: ").x, rowHeight / 3};
}

}  // namespace

void WxJobWindow::OpenFailureList(wxMouseEvent&) {
  if (failureListText_ != nullptr) {
    wxGetTopLevelParent(failureListText_)->Raise();
    return;
  }
  auto* dialog = new wxDialog(this, wxID_ANY, "tervik: failures", wxDefaultPosition, wxDefaultSize,
                              wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "failureList");
  wxString text;
  for (std::size_t i = 0; i < failureLines_.size(); ++i) {
    if (i > 0) text += "\n";
    text += wxString::FromUTF8(failureLines_[i]);
  }
  failureListText_ =
      new wxTextCtrl(dialog, wxID_ANY, text, wxDefaultPosition, wxDefaultSize,
                     wxTE_MULTILINE | wxTE_READONLY, wxDefaultValidator, "failureListText");
  // Each failure a paragraph of its own, its further rows set in under its
  // path, so that where one ends and the next begins shows at a glance.
  const ListText set = MeasureListText(failureListText_);
  WrapLinesAsParagraphs(failureListText_, set.indent, set.spacing);
  KeepScrollbarsInSight(failureListText_);
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(failureListText_, 1, wxEXPAND | wxALL, kListMargin);
  wxSizer* buttons = dialog->CreateButtonSizer(wxCLOSE);
  sizer->Add(buttons, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, kListMargin);
  dialog->SetSizer(sizer);
  dialog->SetEscapeId(wxID_CLOSE);
  dialog->Bind(wxEVT_BUTTON, [dialog](wxCommandEvent&) { dialog->Close(); }, wxID_CLOSE);
  dialog->Bind(wxEVT_CLOSE_WINDOW, [this, dialog](wxCloseEvent&) {
    failureListText_ = nullptr;
    dialog->Destroy();
    Report("finished");
  });
  SizeAndPlaceFailureList(dialog, buttons->GetMinSize().y);
  dialog->Show();
  Report("finished");
}

// As wide as the longest failure needs, up to about 100 characters, and as high
// as all of them wrapped at that width; never more than most of the screen, and
// centred on the job window, moved only as far as it takes to stay on the screen.
void WxJobWindow::SizeAndPlaceFailureList(wxDialog* dialog, int buttonRowHeight) {
  const wxRect screen = wxDisplay(this).GetClientArea();
  const ListText set = MeasureListText(failureListText_);
  wxClientDC dc(failureListText_);
  dc.SetFont(failureListText_->GetFont());
  // What the dialog adds around the text: the margins, the text's frame and
  // its own margins, the scrollbar, the button row; a row to spare, so that
  // a list that would just fit does not scroll for want of a few pixels.
  // The text's sunken frame, and the few pixels GTK keeps inside it.
  const int frame = 2 * wxSystemSettings::GetMetric(wxSYS_EDGE_X, failureListText_) + 4;
  const wxSize chrome(2 * kListMargin + frame + 2 * set.spacing +
                          wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, failureListText_),
                      3 * kListMargin + frame + buttonRowHeight + set.rowHeight);
  const wxSize most(static_cast<int>(screen.width * kListScreenShare),
                    static_cast<int>(screen.height * kListScreenShare));
  std::vector<int> widths;
  for (const std::string& line : failureLines_) {
    widths.push_back(dc.GetTextExtent(wxString::FromUTF8(line)).x);
  }
  const int longest = widths.empty() ? 0 : *std::max_element(widths.begin(), widths.end());
  const int widest = most.x - chrome.x;
  const int textWidth = std::max(std::min({longest, kListLineCharacters * set.charWidth, widest}),
                                 std::min(kListLeastCharacters * set.charWidth, widest));
  // A failure's first row has the whole width, the rows it wraps onto that
  // less the indent.
  const int furtherRow = std::max(textWidth - set.indent, set.charWidth);
  int rows = 0;
  for (int width : widths) {
    const int beyondFirstRow = width - textWidth;
    rows += 1 + (beyondFirstRow > 0 ? (beyondFirstRow + furtherRow - 1) / furtherRow : 0);
  }
  const int textHeight =
      rows * set.rowHeight + static_cast<int>(failureLines_.size()) * set.spacing;
  const wxSize size(std::min(textWidth + chrome.x, most.x),
                    std::min(textHeight + chrome.y, most.y));
  dialog->SetSize(size);
  const wxRect window = GetScreenRect();
  const wxPoint centre(window.x + window.width / 2, window.y + window.height / 2);
  const int left = std::clamp(centre.x - size.x / 2, screen.x, screen.GetRight() + 1 - size.x);
  const int top = std::clamp(centre.y - size.y / 2, screen.y, screen.GetBottom() + 1 - size.y);
  dialog->Move(left, top);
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
  line("dpi", wxString::Format("%d", dpi_));
  line("screen", RectText(wxDisplay(this).GetClientArea()));
  line("contentScale", wxString::Format("%g", contentScale_));
  wxWindow* focus = FindFocus();
  line("focus", focus != nullptr ? focus->GetName() : wxString("none"));
  line("abortRequested", abortRequested_ ? "1" : "0");
  control(background);
  for (StatusStrip* strip : {surveyStrip, currentEntryStrip, copyCountsStrip, destinationStrip}) {
    control(strip);
    const std::string name = strip->GetName().ToStdString();
    const auto placed = [origin = strip->GetPosition()](wxRect rect) {
      rect.Offset(origin);
      return RectText(rect);
    };
    for (int cell = 0; cell < strip->CellCount(); ++cell) {
      const std::string key = name + ".text" + std::to_string(cell);
      line(key, strip->CellText(cell));
      line(name + ".drawn" + std::to_string(cell), strip->ShownText(cell));
      // Where the text is drawn and what it is clipped to, placed as the strip is.
      line(key + ".box", placed(strip->TextBox(cell)));
      line(key + ".inside", placed(strip->Inside(cell)));
    }
  }
  control(messageStrip);
  line("messageStrip.text0", messageStrip->GetStatusText());
  {
    wxRect field;
    messageStrip->GetFieldRect(0, field);
    wxClientDC dc(messageStrip);
    dc.SetFont(messageStrip->GetFont());
    line("messageStrip.field", RectText(field));
    line("messageStrip.textHeight", wxString::Format("%d", dc.GetCharHeight()));
  }
  wxToolTip* tip = messageStrip->GetToolTip();
  // One report line: the tooltip's line ends shown as " | ".
  wxString tipText = tip != nullptr ? tip->GetTip() : wxString();
  tipText.Replace("\n", " | ");
  line("messageStrip.tooltip", tipText);
  {
    wxClientDC dc(messageStrip);
    dc.SetFont(wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT));
    line("messageStrip.tooltipRowHeight", wxString::Format("%d", dc.GetCharHeight()));
  }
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
    wxWindow* dialog = wxGetTopLevelParent(failureListText_);
    line("failureList.xid", wxString::Format("%lu", NativeWindowId(dialog)));
    line("failureList.rect", RectText(dialog->GetRect()));
    line("failureList.wraps", failureListText_->HasFlag(wxTE_DONTWRAP) ? "0" : "1");
    line("failureList.scrollbarsInSight", ScrollbarsInSight(failureListText_) ? "1" : "0");
    auto* close = dynamic_cast<wxButton*>(dialog->FindWindow(wxID_CLOSE));
    line("failureList.close",
         close != nullptr && close->IsShown() ? close->GetLabelText() : wxString());
  }
  for (wxGauge* gauge : {overallBar, fileBar}) {
    control(gauge);
    line(gauge->GetName().ToStdString() + ".value",
         wxString::Format("%d/%d", gauge->GetValue(), gauge->GetRange()));
  }
  control(abortButton);
  control(okButton);
  // The glyphs drawn: their edge in the display's pixels, and how many of those
  // make one pixel of the window.
  line("glyph", wxString::Format("%d,%g", glyphArtSize_, contentScale_));
  report_.Write(text);
}
