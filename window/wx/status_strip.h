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
  // `cellWidths`: widths in pixels of every cell but the last, which runs to
  // the right end of the strip.
  StatusStrip(wxWindow* parent, const wxString& name, const std::vector<int>& cellWidths,
              const wxPoint& position, const wxSize& size);

  int CellCount() const { return static_cast<int>(texts_.size()); }
  // `text` is UTF-8.
  void SetCellText(int cell, const std::string& text);
  wxString CellText(int cell) const;

 private:
  wxRect CellRect(int cell) const;
  void OnPaint(wxPaintEvent& event);
  void DrawCell(wxDC& dc, int cell);

  std::vector<int> edges_;  // right edge of every cell but the last
  std::vector<std::string> texts_;
};
