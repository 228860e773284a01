// StatusStrip: a free-standing status bar of sunken cells, each showing one text.
//
// Setting a text only invalidates its cell; the cell is painted with the next
// paint of the window. A wxStatusBar repaints each changed field at once, which
// would cost most of the time of a tree of small files.
#pragma once

#include <wx/window.h>

#include <string>
#include <vector>

class StatusStrip : public wxWindow {
 public:
  // What a cell does with a text wider than itself.
  enum class Overflow {
    kClip,         // shows what fits from the start (counts and times never get that wide)
    kCutInMiddle,  // a path or a name: its middle gives way to "…", its end stays in sight
  };

  // `cellWidths`: widths in pixels of every cell but the last, which runs to
  // the right end of the strip. `dpi`: the resolution the window is laid out
  // for, which the frames' gaps and the texts' indent follow.
  StatusStrip(wxWindow* parent, const wxString& name, const std::vector<int>& cellWidths,
              const wxPoint& position, const wxSize& size, int dpi, Overflow overflow);

  bool SetFont(const wxFont& font) override;

  int CellCount() const { return static_cast<int>(texts_.size()); }
  // `text` is UTF-8.
  void SetCellText(int cell, const std::string& text);
  // The whole text, as set.
  wxString CellText(int cell) const;
  // The text as the cell shows it at its present width.
  wxString ShownText(int cell);
  // Where the cell's text is drawn, in the strip's own pixels: one line of its
  // font, in the middle of the cell's inside.
  wxRect TextBox(int cell);
  // The inside of the cell's frame, which the text is clipped to.
  wxRect Inside(int cell) const;
  // How many of the strip's rows, at its top and at its bottom, another strip
  // drawn over it covers.
  void SetCoveredRows(int top, int bottom);

 private:
  wxRect CellRect(int cell) const;
  int CharHeight();
  void OnPaint(wxPaintEvent& event);
  void DrawCell(wxDC& dc, int cell);

  std::vector<int> edges_;  // right edge of every cell but the last
  std::vector<std::string> texts_;
  int gap_;     // between the sunken frames of two cells
  int indent_;  // from the cell's frame to its text, on either side
  Overflow overflow_;
  int charHeight_ = 0;  // of the font, once measured
  int coveredTop_ = 0, coveredBottom_ = 0;
  // The last cut, kept: a strip is painted far more often than its text or
  // width change.
  struct Cut {
    std::string text;
    int room = -1;
    std::string shown;
  };
  std::vector<Cut> cuts_;
};
