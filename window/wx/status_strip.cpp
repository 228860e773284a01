#include "window/wx/status_strip.h"

#include <wx/dcclient.h>
#include <wx/settings.h>

#include "window/middle_cut.h"
#include "window/window_layout.h"

namespace {

constexpr int kCellGap = 2;     // between the sunken frames of two cells, at 96 dpi
constexpr int kTextIndent = 3;  // from the cell's left frame to its text, at 96 dpi

}  // namespace

StatusStrip::StatusStrip(wxWindow* parent, const wxString& name, const std::vector<int>& cellWidths,
                         const wxPoint& position, const wxSize& size, int dpi, Overflow overflow)
    : wxWindow(parent, wxID_ANY, position, size, wxFULL_REPAINT_ON_RESIZE, name),
      texts_(cellWidths.size() + 1),
      gap_(window_layout::ScaledToDpi(kCellGap, dpi)),
      indent_(window_layout::ScaledToDpi(kTextIndent, dpi)),
      overflow_(overflow),
      cuts_(texts_.size()) {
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

// The sunken frame takes the cell's outer pixel row above and below, and one
// pixel more on every side; the last cell has no gap to a next one.
wxRect StatusStrip::Inside(int cell) const {
  wxRect frame = CellRect(cell);
  if (cell + 1 < CellCount()) frame.width -= gap_;
  frame.Deflate(0, 1);
  return frame.Deflate(1);
}

bool StatusStrip::SetFont(const wxFont& font) {
  charHeight_ = 0;
  return wxWindow::SetFont(font);
}

int StatusStrip::CharHeight() {
  if (charHeight_ == 0) {
    wxClientDC dc(this);
    dc.SetFont(GetFont());
    charHeight_ = dc.GetCharHeight();
  }
  return charHeight_;
}

// Centred in the inside, and moved clear of the rows a strip laid over this one
// covers (the design overlaps them by a few pixels) where there is room.
wxRect StatusStrip::TextBox(int cell) {
  const wxRect inside = Inside(cell);
  const int textHeight = CharHeight();
  int top = inside.y + (inside.height - textHeight) / 2;
  const int clearBelow = GetClientSize().y - coveredBottom_;
  if (top + textHeight > clearBelow) top = clearBelow - textHeight;
  if (top < coveredTop_) top = coveredTop_;
  return wxRect(inside.x + indent_, top, std::max(0, inside.width - 2 * indent_), textHeight);
}

void StatusStrip::SetCoveredRows(int top, int bottom) {
  if (top == coveredTop_ && bottom == coveredBottom_) return;
  coveredTop_ = top;
  coveredBottom_ = bottom;
  Refresh();
}

wxString StatusStrip::ShownText(int cell) {
  if (cell < 0 || cell >= CellCount()) return wxString();
  if (overflow_ == Overflow::kClip) return CellText(cell);
  const int room = TextBox(cell).width;
  Cut& cut = cuts_[cell];
  if (cut.room != room || cut.text != texts_[cell]) {
    wxClientDC dc(this);
    dc.SetFont(GetFont());
    const TextWidth widthOf = [&dc](std::string_view piece) {
      return dc.GetTextExtent(wxString::FromUTF8(piece.data(), piece.size())).x;
    };
    cut = {texts_[cell], room, CutInMiddle(texts_[cell], room, widthOf)};
  }
  return wxString::FromUTF8(cut.shown);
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
  const wxRect inside = Inside(cell);
  const wxRect frame = wxRect(inside).Inflate(1);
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

  if (texts_[cell].empty()) return;
  wxDCClipper clip(dc, inside);
  const wxRect box = TextBox(cell);
  dc.DrawText(ShownText(cell), box.x, box.y);
}
