#include "window/wx/status_strip.h"

#include <wx/dcclient.h>
#include <wx/settings.h>

namespace {

constexpr int kCellGap = 2;     // between the sunken frames of two cells
constexpr int kTextIndent = 3;  // from the cell's left frame to its text

}  // namespace

StatusStrip::StatusStrip(wxWindow* parent, const wxString& name, const std::vector<int>& cellWidths,
                         const wxPoint& position, const wxSize& size)
    : wxWindow(parent, wxID_ANY, position, size, wxFULL_REPAINT_ON_RESIZE, name),
      texts_(cellWidths.size() + 1) {
  int edge = 0;
  for (int width : cellWidths) {
    edge += width;
    edges_.push_back(edge);
  }
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  Bind(wxEVT_PAINT, &StatusStrip::OnPaint, this);
}

wxRect StatusStrip::CellRect(int cell) const {
  const int left = cell == 0 ? 0 : edges_[cell - 1];
  const int right = cell < static_cast<int>(edges_.size()) ? edges_[cell] : GetClientSize().x;
  return wxRect(left, 0, std::max(0, right - left), GetClientSize().y);
}

void StatusStrip::SetCellText(int cell, const std::string& text) {
  if (cell < 0 || cell >= CellCount() || texts_[cell] == text) return;
  texts_[cell] = text;
  RefreshRect(CellRect(cell));
}

wxString StatusStrip::CellText(int cell) const {
  if (cell < 0 || cell >= CellCount()) return wxString();
  return wxString::FromUTF8(texts_[cell]);
}

void StatusStrip::OnPaint(wxPaintEvent&) {
  wxPaintDC dc(this);
  dc.SetBackground(wxBrush(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNFACE)));
  dc.Clear();
  dc.SetFont(GetFont());
  dc.SetTextForeground(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNTEXT));
  for (int cell = 0; cell < CellCount(); ++cell) DrawCell(dc, cell);
}

// A sunken frame, shadow above and left, light below and right, with the text
// clipped to the inside. Each side is a filled rectangle one pixel wide rather
// than a stroked line: a stroke lies across pixel edges and ends in half-covered
// pixels, which the X server rasterises from hundreds of trapezoids at every
// repaint, while whole pixels go as a few plain rectangles.
void StatusStrip::DrawCell(wxDC& dc, int cell) {
  wxRect frame = CellRect(cell);
  if (cell + 1 < CellCount()) frame.width -= kCellGap;
  frame.Deflate(0, 1);
  if (frame.width < 2 || frame.height < 2) return;
  const int right = frame.GetRight();
  const int bottom = frame.GetBottom();
  dc.SetPen(*wxTRANSPARENT_PEN);
  dc.SetBrush(wxBrush(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNSHADOW)));
  dc.DrawRectangle(frame.x, frame.y, frame.width - 1, 1);
  dc.DrawRectangle(frame.x, frame.y, 1, frame.height - 1);
  dc.SetBrush(wxBrush(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNHIGHLIGHT)));
  dc.DrawRectangle(frame.x, bottom, frame.width, 1);
  dc.DrawRectangle(right, frame.y, 1, frame.height - 1);

  const wxString text = wxString::FromUTF8(texts_[cell]);
  if (text.empty()) return;
  const wxRect inside = frame.Deflate(1);
  wxDCClipper clip(dc, inside);
  const int textHeight = dc.GetCharHeight();
  dc.DrawText(text, inside.x + kTextIndent, inside.y + (inside.height - textHeight) / 2);
}
